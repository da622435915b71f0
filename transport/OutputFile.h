#pragma once
// Rules shared by the exporters that write files ("file_stream",
// "file_overwrite" and the event log): events carry command lines and
// addresses, so the files and folders are not for every user, and a root
// daemon must not be steered into writing wherever a planted symbolic link
// points, into another user's file, or into a FIFO that stalls it. Files
// that are moved or removed under a running exporter (log rotation, an
// operator) are noticed and opened anew.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "qnova/lib/utils/UniqueFd.h"

namespace transport_io {

// Mode of every output file an exporter creates (before the umask).
constexpr mode_t OUTPUT_FILE_MODE = 0640;
// Mode of every folder the agent creates, whatever the umask.
constexpr mode_t OUTPUT_FOLDER_MODE = 0750;

// Root's, or the agent's own user's when it does not run as root (so a
// developer's run writes into their own folders and files).
bool trustedOwner(uid_t uid);
// "name (uid)", or the uid alone when the user has no name.
std::string ownerName(uid_t uid);

// The error for an output path whose final component is a symbolic link.
std::string symbolicLinkRefusal(const std::string& path);

// Why `found`, what is under the output file `path`, is not written to, or
// "" when it may be: a symbolic link, anything but a regular file, another
// user's file, or a file that another name also leads to.
std::string outputFileRefusal(const std::string& path, const struct stat& found);

// Opens `name` in the folder descriptor `folder` for appending: a file
// already there as it is, a missing one created anew (O_EXCL,
// OUTPUT_FILE_MODE). Whatever is there is opened without waiting (a FIFO
// without a reader would hold the open) and never through a symbolic link,
// and is checked on the descriptor: anything outputFileRefusal refuses
// throws std::runtime_error with its text, naming `shown`. An empty
// descriptor, errno set, when it cannot be opened otherwise.
qnova_lib::UniqueFd openForAppendAt(int folder, const std::string& name, const std::string& shown);
// Creates `name` in `folder` for writing (O_EXCL, OUTPUT_FILE_MODE),
// checked the same way. An empty descriptor, errno set, on failure.
qnova_lib::UniqueFd createAt(int folder, const std::string& name, const std::string& shown);

// Adds `lost` to `total` and says both: "<lost> <what> lost (<total> since
// the agent started)". The reporter may hold back all but the last line of a
// key, so each line carries the running total.
std::string countLoss(std::uint64_t& total, std::size_t lost, const std::string& what);

// Cuts the last `partial` bytes off the open file `fd`: the start of a line
// that a failed write left behind, which the next line would otherwise be
// glued to. 0, or the errno of the failure.
int cutBack(int fd, std::size_t partial);

// Whether the open file `fd` is still the one named `path` relative to the
// folder descriptor `folder`: false once it was removed (no name left) or
// moved (the name leads to another file, or to none). When it cannot be
// told, true: only a sure change reopens a file.
bool isStillNamedAt(int folder, const std::string& path, int fd);

// Creates `path` and its missing parents, each with OUTPUT_FOLDER_MODE;
// folders that exist are left as they are. Throws
// std::filesystem::filesystem_error naming the folder that failed.
void createFolders(const std::filesystem::path& path);

}  // namespace transport_io
