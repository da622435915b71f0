/*
 * Checks one raw ring-buffer record and exposes it as views into the caller's bytes, so those
 * bytes must outlive the returned record. The header is copied out first. Its kind, argument
 * count, lengths, flags, cut bits and the exact total size are all checked before any text is
 * sliced. Every violation throws std::invalid_argument with a message starting "process record".
 */
#include "qnova/audit/linux/ProcessRecordView.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace qnova_audit {

namespace {

[[noreturn]] void malformed(const std::string& what) {
    throw std::invalid_argument("process record " + what);
}

void requireAtMost(std::uint32_t length, std::uint32_t limit, const char* field) {
    if (length > limit) {
        malformed(std::string("declares ") + field + " of " + std::to_string(length) + " bytes, more than " +
                  std::to_string(limit));
    }
}

// The probe cuts a text only where its slot is full.
void requireCutFills(bool cut, std::size_t length, std::size_t slot, const char* what) {
    if (cut && length != slot) {
        malformed(std::string("says its ") + what + " of " + std::to_string(length) + " bytes was cut");
    }
}

}  // namespace

ProcessRecordView ProcessRecordView::read(const void* data, std::size_t size) {
    ProcessCreationMap header;
    // The size is checked before the memcpy, so a short record is never read past its end.
    if (size < sizeof header) {
        malformed("of " + std::to_string(size) + " bytes is shorter than its header");
    }
    std::memcpy(&header, data, sizeof header);
    if (header.type != TYPE_PROCESS_CREATION) {
        malformed("of kind " + std::to_string(header.type));
    }
    // argc is signed, so a negative count must be rejected along with one above ARGC_MAX.
    if (header.argc < 0 || header.argc > ARGC_MAX) {
        malformed("declares " + std::to_string(header.argc) + " arguments");
    }
    requireAtMost(header.parentFilenameLength, FILENAME_LEN_MAX - 1, "a parent file name");
    requireAtMost(header.filenameLength, FILENAME_LEN_MAX - 1, "a file name");
    requireAtMost(header.argsLength, ARGC_MAX * ARG_LEN_MAX, "arguments");
    if ((header.flags & ~std::uint32_t{PROCESS_FLAGS_KNOWN}) != 0 || header.reserved != 0) {
        malformed("has unknown flags " + std::to_string(header.flags) + " or reserved word " +
                  std::to_string(header.reserved));
    }
    // Only bits below argc may be set: argc 2 with cutArgs 0b100 fails. When argc equals ARGC_MAX
    // no bit lies beyond it, and skipping the test keeps the shift below ARGC_MAX.
    if (header.argc < ARGC_MAX && (header.cutArgs >> header.argc) != 0) {
        malformed("says an argument beyond its " + std::to_string(header.argc) + " was cut");
    }
    requireCutFills(header.flags & PARENT_FILENAME_CUT, header.parentFilenameLength, FILENAME_LEN_MAX - 1,
                    "parent file name");
    requireCutFills(header.flags & FILENAME_CUT, header.filenameLength, FILENAME_LEN_MAX - 1, "file name");
    // Each length is bounded above, so the sum cannot wrap.
    const std::size_t declared = sizeof header + std::size_t{header.parentFilenameLength} +
                                 header.filenameLength + header.argsLength;
    // The declared length must match exactly, so both a truncated record and trailing bytes are
    // rejected.
    if (declared != size) {
        malformed("declares " + std::to_string(declared) + " bytes but holds " + std::to_string(size));
    }

    ProcessRecordView record;
    record.pPid = header.pPid;
    record.pid = header.pid;
    record.uid = header.uid;
    record.flags = header.flags;
    record.cutArgs = header.cutArgs;
    const char* text = static_cast<const char*>(data) + sizeof header;
    record.parentFilename = std::string_view(text, header.parentFilenameLength);
    text += header.parentFilenameLength;
    record.filename = std::string_view(text, header.filenameLength);
    text += header.filenameLength;

    std::string_view args(text, header.argsLength);
    for (std::int32_t i = 0; i < header.argc; ++i) {
        // Each argument must end with a NUL within its first ARG_LEN_MAX bytes. For example,
        // "ls\0" gives end 2, and three bytes are then removed from the front.
        const std::size_t end = args.substr(0, ARG_LEN_MAX).find('\0');
        if (end == std::string_view::npos) {
            malformed("argument " + std::to_string(i) + " has no terminator within " +
                      std::to_string(ARG_LEN_MAX) + " bytes");
        }
        // A record shed for room may cut an argument anywhere.
        if ((header.flags & ARGS_SHED) == 0) {
            // Outside a shed record, a cut argument must be exactly ARG_LEN_MAX - 1 bytes long.
            requireCutFills(((header.cutArgs >> i) & 1) != 0, end, ARG_LEN_MAX - 1, "argument");
        }
        record.args[record.argc++] = args.substr(0, end);
        args.remove_prefix(end + 1);
    }
    // Leftover bytes mean argsLength disagrees with the argc terminated arguments.
    if (!args.empty()) {
        malformed("has " + std::to_string(args.size()) + " bytes after its " + std::to_string(header.argc) +
                  " arguments");
    }
    return record;
}

}  // namespace qnova_audit
