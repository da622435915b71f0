#pragma once
// Rules shared by the exporters that write files ("file_stream",
// "file_overwrite" and the event log): events carry command lines and
// addresses, so the files are not for every user, and a root daemon must not
// be steered into writing wherever a planted symbolic link points.

#include <sys/types.h>

#include <string>

namespace transport_io {

// Mode of every output file an exporter creates (before the umask).
constexpr mode_t OUTPUT_FILE_MODE = 0640;

// The error for an output path whose final component is a symbolic link.
std::string symbolicLinkRefusal(const std::string& path);

// Throws std::runtime_error with symbolicLinkRefusal(path) when the final
// component of `path` is a symbolic link; a missing file is fine.
void refuseSymbolicLink(const std::string& path);

}  // namespace transport_io
