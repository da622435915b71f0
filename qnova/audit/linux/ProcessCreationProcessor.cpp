/*
 * Builds a process-creation event from a record that ProcessRecordView::read has already checked.
 * The argument count is clamped to ARGC_MAX, each argument is kept as it is or with its
 * unprintable bytes escaped, and it is marked when the probe cut it. Both file names go through
 * fileText, and the user name is looked up by uid.
 */
#include "qnova/audit/linux/ProcessCreationProcessor.h"

#include <algorithm>

#include "qnova/audit/linux/ProbeEvent.h"
#include "qnova/audit/linux/RecordText.h"
#include "qnova/lib/utils/CutMark.h"
#include "qnova/lib/utils/Utf8.h"

namespace qnova_audit {

namespace {

// The name is cut at its first NUL and then repaired. CUT_MARK is appended before UNLINKED_MARK,
// so a cut path of an unlinked file ends with both marks in that order.
std::string fileText(std::string_view name, bool cut, bool unlinked) {
    std::string text = qnova_lib::Utf8::repair(cutAtNul(name));
    if (cut) {
        text += qnova_lib::CUT_MARK;
    }
    if (unlinked) {
        text += qnova_lib::UNLINKED_MARK;
    }
    return text;
}

}  // namespace

dto::EventDto ProcessCreationProcessor::CreateQnovaEvent(const ProcessRecordView& record, LinuxSysUtils& utils) {
    dto::EventDto event = makeProbeEvent(dto::PROCESSCREATIONLABEL, utils);

    ProcessCreationDto::ProcessCreation process;
    // The clamp keeps the loop inside record.args even if argc were larger.
    const std::size_t argc = std::min<std::size_t>(record.argc, ARGC_MAX);
    process.argsCount = static_cast<std::int32_t>(argc);
    process.args.reserve(argc);
    for (std::size_t i = 0; i < argc; ++i) {
        const std::string_view arg = record.args[i];
        process.args.push_back(utils.isValidString(arg) ? std::string(arg) : escapeUnprintable(arg));
        // Bit i of cutArgs marks argument i as cut, so cutArgs 0b100 marks only the third
        // argument.
        if (((record.cutArgs >> i) & 1) != 0) {
            process.args.back() += qnova_lib::CUT_MARK;
        }
    }
    process.userName = qnova_lib::Utf8::repair(utils.getUsername(record.uid));
    process.executable = fileText(record.filename, (record.flags & FILENAME_CUT) != 0,
                                  (record.flags & FILENAME_UNLINKED) != 0);
    process.parentExecutable = fileText(record.parentFilename, (record.flags & PARENT_FILENAME_CUT) != 0,
                                        (record.flags & PARENT_FILENAME_UNLINKED) != 0);
    process.pid = record.pid;
    process.parentPid = record.pPid;
    event.payload = std::move(process);
    return event;
}

}  // namespace qnova_audit
