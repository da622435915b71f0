#pragma once
// Program start-up: where the agent runs from, what the command line names,
// which files it may trust, and building and starting every service.
// Everything here runs on the start-up thread only.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

// Path of the running executable from /proc/self/exe; "" when unknown or
// when the link does not fit the buffer (a cut path would name another file).
std::string getExecutablePath();
// Directory part of getExecutablePath(); "" when unknown.
std::string getExecutableDirectory();
// True when the working directory is now `directory`.
bool changeWorkingDirectory(const std::string& directory);
// Platform hook: other platforms configure auditing here; nothing on Linux.
void setAuditConfigurationIfWindows();

// The configuration path the arguments name: "./config.json" unless "-c" or
// "--config" is followed by a path (the last such pair wins; the argument after
// the option is taken as is). Empty when an option is the last argument.
std::optional<std::string> configPathFromArguments(const std::vector<std::string>& arguments);

// A root daemon that reads a file another user can write lets that user steer
// it: throws std::runtime_error naming `path` when it is not owned by root or
// is writable by group or others (symbolic links are followed, as the reader
// would). `what` names the file in the message ("configuration file").
void requireRootOnlyWritable(const std::string& path, const std::string& what);
// The rules folder as above ("rules folder"), then each of its entries the same
// way ("rule file"), links followed: the rule loader reads every file in it.
// An entry that cannot be followed (a dangling link) is left to the loader,
// which names every entry it skips.
void requireRootOnlyWritableRules(const std::string& folder);

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts later, so that they wait for waitForStopSignal instead of ending the
// process in whichever thread the kernel picks, mid-work. Called before any
// other thread exists. Throws std::runtime_error when the block is refused.
void blockStopSignals();
// Waits for SIGINT or SIGTERM (blocked by blockStopSignals) and gives its number.
int waitForStopSignal();
// A SIGINT or SIGTERM already waiting, taken; 0 when there is none.
int takeStopSignal();

// What a stop promises: from the signal to the process's end.
inline constexpr std::chrono::seconds STOP_LIMIT{10};
// Kept from the final wait for the unsent counts and the exit.
inline constexpr std::chrono::milliseconds STOP_LAST_WORDS{500};

// Ends the agent on a stop signal received at `received`: Kafka producers
// take no more messages and wait for those queued until STOP_LIMIT less
// STOP_LAST_WORDS after `received`, or until a second stop signal; every
// report held back is written, then, last, one line per producer of the
// messages still unsent; the exit status is the signal number. The services
// are not destroyed: their threads still run, and the audit thread may wait
// in the kernel, where no flag reaches it.
[[noreturn]] void stopAgent(int signum, std::chrono::steady_clock::time_point received);
// Starts the thread that waits for the stop signals and stops the agent on
// the first (stopAgent), during start-up as well as after it. Called after
// blockStopSignals. Throws std::runtime_error when the thread cannot start.
void startStopThread();

// Blocks the stop signals and starts the stop-signal thread, refuses a
// configuration file (and, with a "sigma" section, a rules folder or rule
// file) that users other than root can write, warns when a readable file
// holds a Kafka password, then builds every configured
// service in the fixed order and starts their threads; it never returns once
// the threads run: the stop-signal thread ends the process.
// Throws what the loader and the service factories throw, std::out_of_range
// naming a missing required section; no service runs then.
[[noreturn]] void runQnova(const std::string& configPath);

// A start-up failure as one line for standard error. A configuration parse
// error gives its id and byte offset only: its text could quote the file,
// which may hold the Kafka password.
std::string describeStartupFailure(const std::exception& error);

// Ends a failed start-up: every report held back so far is written, then
// the failure (describeStartupFailure) as the last line; exit status 1.
[[noreturn]] void endFailedStartup(const std::exception& error);
