#pragma once
// Rules shared by the exporters that write files ("file_stream",
// "file_overwrite" and the event log): events carry command lines and
// addresses, so the files and folders are not for every user, and a root
// daemon must not be steered into writing wherever a planted symbolic link
// points. Files that are moved or removed under a running exporter (log
// rotation, an operator) are noticed and opened anew.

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

// The error for an output path whose final component is a symbolic link.
std::string symbolicLinkRefusal(const std::string& path);

// Throws std::runtime_error with symbolicLinkRefusal(path) when the final
// component of `path` is a symbolic link; a missing file is fine.
void refuseSymbolicLink(const std::string& path);

// Opens `path` for appending: a file already there as it is, a missing one
// created anew (O_EXCL, OUTPUT_FILE_MODE). Never through a symbolic link: a
// link at `path` fails with ELOOP. An empty descriptor, errno set,
// on failure.
qnova_lib::UniqueFd openForAppend(const std::string& path);
// The same for `path` relative to the folder descriptor `folder`.
qnova_lib::UniqueFd openForAppendAt(int folder, const std::string& path);

// Adds `lost` to `total` and says both: "<lost> <what> lost (<total> since
// the agent started)". The reporter may hold back all but the last line of a
// key, so each line carries the running total.
std::string countLoss(std::uint64_t& total, std::size_t lost, const std::string& what);

// Whether the open file `fd` is still the one named `path`: false once it
// was removed (no name left) or moved (the name leads to another file, or to
// none). When it cannot be told, true: only a sure change reopens a file.
bool isStillNamed(const std::string& path, int fd);
// The same for `path` relative to the folder descriptor `folder`.
bool isStillNamedAt(int folder, const std::string& path, int fd);

// Creates `path` and its missing parents, each with OUTPUT_FOLDER_MODE;
// folders that exist are left as they are. Throws
// std::filesystem::filesystem_error naming the folder that failed.
void createFolders(const std::filesystem::path& path);

}  // namespace transport_io
