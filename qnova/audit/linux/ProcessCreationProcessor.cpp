#include "qnova/audit/linux/ProcessCreationProcessor.h"

#include <algorithm>

#include "qnova/audit/linux/ProbeEvent.h"
#include "qnova/audit/linux/RecordText.h"
#include "qnova/lib/utils/Utf8.h"

namespace qnova_audit {

dto::EventDto ProcessCreationProcessor::CreateQnovaEvent(const ProcessCreationMap& record,
                                                         LinuxSysUtils& utils) {
    dto::EventDto event = makeProbeEvent(dto::PROCESSCREATIONLABEL, utils);

    ProcessCreationDto::ProcessCreation process;
    const std::int32_t argc = std::clamp<std::int32_t>(record.argc, 0, ARGC_MAX);
    process.argsCount = argc;
    process.args.reserve(static_cast<std::size_t>(argc));
    for (std::int32_t i = 0; i < argc; ++i) {
        const std::string_view arg = fieldText(record.argsBuffer[i]);
        process.args.push_back(utils.isValidString(arg) ? std::string(arg) : escapeUnprintable(arg));
    }
    process.userName = qnova_lib::Utf8::repair(utils.getUsername(record.uid));
    process.executable = qnova_lib::Utf8::repair(fieldText(record.filename));
    process.parentExecutable = qnova_lib::Utf8::repair(fieldText(record.parentFilename));
    process.pid = record.pid;
    process.parentPid = record.pPid;
    event.payload = std::move(process);
    return event;
}

}  // namespace qnova_audit
