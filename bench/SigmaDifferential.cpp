// Differential run of the Sigma matcher: every loadable rule of the given
// folders against a fixed set of generated events, one verdict per pair
// written to standard output (1 matches, 0 does not, E and the exception's
// type and message when the test throws). Two builds of the matcher that
// write the same bytes give the same verdicts; bench/sigma-differential.sh
// builds the working tree and a base revision and compares them.
//
// The events are generated from a fixed seed and from the rules' own values:
// events aimed at one rule (its patterns in either slash spelling, with
// text around them), random ones from a pool of everyday commands, events
// whose payload contradicts their label, and events of other labels.
//
// Usage: qnova-sigma-diff EVENTS FOLDER... (rule files taken in name order).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "dto/EventDto.h"
#include "qnova/sigma/Sigma.h"

namespace {

// A small generator of its own, so the events do not depend on a library's
// distributions.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    // Steps the state by a constant and mixes it with shifts, xors and multiplies; the same seed
    // gives the same sequence on any build, which comparing the outputs of two builds relies on.
    std::uint64_t next() {
        m_state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = m_state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Remainder of next() by bound; a bound of 0 gives 0 instead of dividing by zero.
    std::size_t below(std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(next() % bound); }
    // True for 30 of the 100 values below(100) can take when percent is 30.
    bool chance(unsigned percent) { return below(100) < percent; }
    template <typename T>
    const T& pick(const std::vector<T>& from) {
        // Callers keep from non-empty: below(0) gives 0, and from[0] needs an element.
        return from[below(from.size())];
    }

private:
    std::uint64_t m_state;
};

// The values a rule's detection holds, by the field they are tested against.
struct RuleValues {
    // Values of Image keys and of OriginalFileName.
    std::vector<std::string> images;
    std::vector<std::string> parents;
    std::vector<std::string> commandLines;
    std::vector<std::int32_t> ports;
};

// Sequences are walked item by item with the same key; maps and nulls add nothing. Keys match by
// prefix, so "CommandLine|contains" counts as a CommandLine key.
void collect(const std::string& key, const YAML::Node& value, RuleValues& into) {
    if (value.IsSequence()) {
        for (const auto& item : value) {
            collect(key, item, into);
        }
        return;
    }
    if (!value.IsScalar()) {
        return;
    }
    const std::string text = value.Scalar();
    // rfind(prefix, 0) == 0 tests that key starts with the prefix.
    if (key.rfind("ParentImage", 0) == 0) {
        into.parents.push_back(text);
    } else if (key.rfind("Image", 0) == 0 || key == "OriginalFileName") {
        into.images.push_back(text);
    } else if (key.rfind("CommandLine", 0) == 0) {
        into.commandLines.push_back(text);
    } else if (key == "DestinationPort" || key == "SourcePort") {
        // Text that is not a number gives 0, and values past the int32 range are cut down by the
        // cast.
        into.ports.push_back(static_cast<std::int32_t>(std::strtoll(text.c_str(), nullptr, 10)));
    }
}

// Visits every block under detection; a block that is a list of maps has each map read, and a
// scalar such as condition is skipped by keys because it is not a map. A rule without a detection
// map gives empty values.
RuleValues valuesOf(const YAML::Node& rule) {
    RuleValues values;
    const YAML::Node detection = rule["detection"];
    if (!detection.IsMap()) {
        return values;
    }
    for (const auto& block : detection) {
        const YAML::Node& body = block.second;
        const auto keys = [&](const YAML::Node& map) {
            if (map.IsMap()) {
                for (const auto& entry : map) {
                    collect(entry.first.as<std::string>(), entry.second, values);
                }
            }
        };
        if (body.IsSequence()) {
            for (const auto& item : body) {
                keys(item);
            }
        } else {
            keys(body);
        }
    }
    return values;
}

struct LoadedRule {
    std::string file;
    qnova_sigma::Sigma rule;
    RuleValues values;
};

// Folders in the order given, files within each in sorted order, so the rule index of each verdict
// is the same on both builds.
std::vector<LoadedRule> loadRules(const std::vector<std::filesystem::path>& folders) {
    std::vector<LoadedRule> rules;
    for (const auto& folder : folders) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            try {
                const YAML::Node document = YAML::LoadFile(file.string());
                // Sigma is built before valuesOf, so a rule it throws on is never pushed.
                rules.push_back(LoadedRule{file.filename().string(), qnova_sigma::Sigma(document), valuesOf(document)});
            } catch (const std::exception& e) {
                // Refusals go to standard output, so two builds that accept different rules differ
                // in their bytes.
                std::cout << "refused " << file.filename().string() << ": " << e.what() << "\n";
            }
        }
    }
    return rules;
}

// Besides common paths, a bare name, an empty string and a Windows path.
const std::vector<std::string> EXECUTABLES = {
    "/usr/bin/bash", "/usr/bin/sh",     "/usr/bin/dash",   "/usr/bin/python3", "/usr/bin/curl",
    "/usr/bin/wget", "/usr/bin/nc",     "/usr/bin/ncat",   "/usr/bin/perl",    "/usr/bin/ls",
    "/usr/bin/cat",  "/usr/sbin/sshd",  "/usr/bin/sudo",   "/tmp/x",           "/dev/shm/.a",
    "/usr/bin/tar",  "/usr/bin/base64", "/usr/bin/chmod",  "/usr/bin/crontab", "/usr/lib/systemd/systemd",
    "bash",          "",                "C:\\tmp\\a.exe",  "/usr/bin/zsh",     "/usr/bin/ksh",
};
const std::vector<std::string> WORDS = {
    "-c",    "-e",  "whoami", "id",         "/etc/shadow", "/etc/passwd", "http://198.51.100.7/x", "|",
    "sh",    "-O",  "-q",     "base64",     "-d",          "--decode",    "/dev/tcp/10.0.0.1/4444", "chmod",
    "+x",    "777", "tar",    "-czf",       "crontab",     "-l",          "curl",                   "wget",
    "",      " ",   "a b",    "\\etc\\passwd", "--help",   "nohup",       "python3",                "import os",
};
// Includes 0, 65535 and the out-of-range 65536 and -1.
const std::vector<std::int32_t> PORTS = {0, 22, 53, 80, 443, 4444, 8080, 40000, 65535, 65536, -1, 31337, 3389};

// way 0 keeps the text, 1 turns backslashes into slashes, 2 slashes into backslashes; "C:\tmp"
// with way 1 becomes "C:/tmp".
std::string respell(Random& random, std::string text) {
    const unsigned way = static_cast<unsigned>(random.below(3));
    for (char& c : text) {
        if (way == 1 && c == '\\') {
            c = '/';
        } else if (way == 2 && c == '/') {
            c = '\\';
        }
    }
    return text;
}

// `text` with something before and after it, now and then.
std::string embedded(Random& random, const std::string& text) {
    // Pieces are joined with no separator: "/usr/bin/bash" before "whoami" gives
    // "/usr/bin/bashwhoami".
    std::string result = random.chance(40) ? random.pick(EXECUTABLES) : std::string();
    result += respell(random, text);
    if (random.chance(30)) {
        result += random.pick(WORDS);
    }
    return result;
}

std::vector<std::string> randomArgs(Random& random) {
    std::vector<std::string> args;
    // Zero to five arguments.
    const std::size_t count = random.below(6);
    for (std::size_t i = 0; i < count; ++i) {
        args.push_back(random.pick(WORDS));
    }
    return args;
}

// Zero to two ancestors with pids 1 and 2, then the owner under pid 4242, the pid networkEvent
// gives its connection.
std::vector<std::pair<std::uint32_t, std::string>> randomChain(Random& random, const std::string& owner) {
    std::vector<std::pair<std::uint32_t, std::string>> chain;
    const std::size_t ancestors = random.below(3);
    for (std::size_t i = 0; i < ancestors; ++i) {
        chain.emplace_back(static_cast<std::uint32_t>(i + 1), random.pick(EXECUTABLES));
    }
    chain.emplace_back(4242, owner);
    return chain;
}

// Fixed pids and user; argsCount always equals the size of args.
dto::EventDto processEvent(std::string executable, std::string parent, std::vector<std::string> args) {
    dto::EventDto event;
    event.message = dto::PROCESSCREATIONLABEL;
    ProcessCreationDto::ProcessCreation process;
    process.pid = 4242;
    process.parentPid = 4000;
    process.executable = std::move(executable);
    process.parentExecutable = std::move(parent);
    process.argsCount = static_cast<std::int32_t>(args.size());
    process.args = std::move(args);
    process.userName = "root";
    event.payload = std::move(process);
    return event;
}

// One in ten without a provenance payload, one in ten with an empty chain,
// the rest with a chain that ends in `owner`.
dto::EventDto networkEvent(Random& random, std::int32_t destination, std::int32_t source, const std::string& owner) {
    dto::EventDto event;
    event.message = dto::NETWORKCONNECTIONLABEL;
    NetworkConnectionDto::NetworkConnection network;
    network.sourceIp = "10.0.0.7";
    network.sourcePort = source;
    network.destinationIp = "198.51.100.7";
    network.destinationPort = destination;
    network.transport = "tcp";
    network.pid = 4242;
    event.payload = std::move(network);
    // 0 leaves no provenance, 1 gives provenance with an empty chain, 2 to 9 a chain ending in
    // owner.
    const std::size_t chainKind = random.below(10);
    if (chainKind > 0) {
        ProvenanceDto::Provenance provenance;
        if (chainKind > 1) {
            provenance.parentProcesses = randomChain(random, owner);
        }
        event.analysisPayload = std::move(provenance);
    }
    return event;
}

// An event built from one rule's values, so that the rule, and the rules
// that share its values, are exercised past their first test.
dto::EventDto aimedEvent(Random& random, const RuleValues& values, bool network) {
    // Falls back to otherwise when the rule has no values or 15 times in 100, else embeds one of
    // the rule's values.
    const auto valueOr = [&](const std::vector<std::string>& from, const std::string& otherwise) {
        return from.empty() || random.chance(15) ? otherwise : embedded(random, random.pick(from));
    };
    if (network) {
        const auto port = [&] {
            return values.ports.empty() || random.chance(20) ? random.pick(PORTS) : random.pick(values.ports);
        };
        // Drawn in a statement of its own, so the destination is always the first port taken from
        // random.
        const std::int32_t destination = port();
        return networkEvent(random, destination, random.chance(50) ? port() : 40000,
                            valueOr(values.images, random.pick(EXECUTABLES)));
    }
    std::vector<std::string> args = randomArgs(random);
    // One to three command-line patterns, and none when the rule has no CommandLine values.
    for (std::size_t n = random.below(3) + 1; n > 0 && !values.commandLines.empty(); --n) {
        // A pattern's words in consecutive arguments, sometimes split, sometimes glued.
        std::string line = random.pick(values.commandLines);
        // cleanArguments runs before the 20 in 100 draw, so its result is computed even when the
        // whole line is used.
        std::vector<std::string> words = qnova_sigma::Sigma::cleanArguments(line);
        // A slot from 0 to args.size(); inserting at at + w keeps the words consecutive because
        // each insert grows args by one.
        const std::size_t at = random.below(args.size() + 1);
        if (random.chance(20)) {
            words = {line};
        }
        for (std::size_t w = 0; w < words.size(); ++w) {
            args.insert(args.begin() + static_cast<std::ptrdiff_t>(at + w), embedded(random, words[w]));
        }
    }
    std::string parent = valueOr(values.parents, random.pick(EXECUTABLES));
    if (!values.parents.empty() && random.chance(20)) {
        parent = random.pick(values.parents);  // bare names: the slash removed
        if (!parent.empty() && (parent.front() == '/' || parent.front() == '\\')) {
            parent.erase(0, 1);
        }
    }
    // The image is drawn last, after the arguments and the parent.
    return processEvent(valueOr(values.images, random.pick(EXECUTABLES)), parent, std::move(args));
}

// The seed is fixed, so each build sees the same events. Of the 100 values of kind, 0 to 54 aim at
// a rule, 55 to 74 give a random process, 75 to 87 a random connection, 88 to 95 a mislabelled
// aimed event and 96 to 99 other labels; with no rules, 0 to 54 fall into the random-process
// branch and 88 to 95 into the last one.
std::vector<dto::EventDto> events(const std::vector<LoadedRule>& rules, std::size_t count) {
    Random random(20240611);
    std::vector<dto::EventDto> generated;
    generated.reserve(count);
    while (generated.size() < count) {
        const std::size_t kind = random.below(100);
        if (kind < 55 && !rules.empty()) {
            const LoadedRule& aimed = random.pick(rules);
            generated.push_back(
                aimedEvent(random, aimed.values, aimed.rule.category() == qnova_sigma::Sigma::NETWORK_CONNECTION));
        } else if (kind < 75) {
            generated.push_back(processEvent(random.pick(EXECUTABLES), random.pick(EXECUTABLES), randomArgs(random)));
        } else if (kind < 88) {
            generated.push_back(
                networkEvent(random, random.pick(PORTS), random.pick(PORTS), random.pick(EXECUTABLES)));
        } else if (kind < 96 && !rules.empty()) {
            // The label says one kind, the payload holds the other.
            const LoadedRule& aimed = random.pick(rules);
            // The shape is drawn at random, not from the rule's category, so either payload can
            // sit under either label.
            dto::EventDto event = aimedEvent(random, aimed.values, random.chance(50));
            event.message = event.message == dto::PROCESSCREATIONLABEL ? dto::NETWORKCONNECTIONLABEL
                                                                       : dto::PROCESSCREATIONLABEL;
            generated.push_back(std::move(event));
        } else {
            // Labels of other event kinds, an empty label and a plain literal string.
            const std::vector<std::string> labels = {dto::GRAPHLABEL, dto::SOFTWAREINSTALLEDLABEL, "",
                                                     "process_creation"};
            dto::EventDto event = processEvent("/usr/bin/bash", "sshd", {"bash", "-c", "id"});
            event.message = random.pick(labels);
            generated.push_back(std::move(event));
        }
    }
    return generated;
}

}  // namespace

// Standard output holds the rule list, then one line per event: its index, one verdict character
// per rule in load order, and for each exception the rule's index, type and message.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " EVENTS FOLDER...\n";
        return 2;
    }
    // Text that is not a number gives a count of 0, and only the rule list and summary are
    // written.
    const std::size_t count = std::strtoull(argv[1], nullptr, 10);
    const std::vector<std::filesystem::path> folders(argv + 2, argv + argc);
    const std::vector<LoadedRule> rules = loadRules(folders);
    for (const LoadedRule& loaded : rules) {
        std::cout << "rule " << loaded.file << "\n";
    }
    std::uint64_t verdicts = 0;
    std::uint64_t matches = 0;
    std::uint64_t exceptions = 0;
    std::size_t index = 0;
    for (const dto::EventDto& event : events(rules, count)) {
        std::string line;
        std::string errors;
        for (std::size_t r = 0; r < rules.size(); ++r) {
            ++verdicts;
            try {
                const bool matched = rules[r].rule.applyRule(event);
                matches += matched ? 1 : 0;
                line += matched ? '1' : '0';
            } catch (const std::exception& e) {
                ++exceptions;
                line += 'E';
                // typeid(e).name() gives the dynamic type's name as the compiler spells it.
                errors += " [" + std::to_string(r) + " " + typeid(e).name() + ": " + e.what() + "]";
            }
        }
        std::cout << index++ << " " << line << errors << "\n";
    }
    // The summary goes to standard error, outside the bytes that are compared.
    std::cerr << rules.size() << " rules, " << index << " events: " << verdicts << " verdicts, " << matches
              << " matches, " << exceptions << " exceptions\n";
    return 0;
}
