#pragma once
// How a text cut short for a limit says so: its head, then this mark. Every
// cut uses it (the capture's argument and path slots, an event too large for
// one datagram), so a reader or a rule can tell a cut text from a whole one.
// U+2026 rather than three dots, which real arguments and paths hold.

#include <string_view>

namespace qnova_lib {

inline constexpr std::string_view CUT_MARK = "\xE2\x80\xA6";

// The kernel's own mark on the path of a file no directory holds. It follows
// the cut mark when both apply, and a text cut again keeps both.
inline constexpr std::string_view UNLINKED_MARK = " (deleted)";

}  // namespace qnova_lib
