#include "qnova/audit/linux/ProcessCreationProcessor.h"

#include <algorithm>

#include "qnova/audit/linux/ProbeEvent.h"
#include "qnova/audit/linux/RecordText.h"
#include "qnova/lib/utils/Utf8.h"

namespace qnova_audit {

dto::EventDto ProcessCreationProcessor::CreateQnovaEvent(const ProcessRecord& record, LinuxSysUtils& utils) {
    dto::EventDto event = makeProbeEvent(dto::PROCESSCREATIONLABEL, utils);

    ProcessCreationDto::ProcessCreation process;
    const std::size_t argc = std::min<std::size_t>(record.argc, ARGC_MAX);
    process.argsCount = static_cast<std::int32_t>(argc);
    process.args.reserve(argc);
    for (std::size_t i = 0; i < argc; ++i) {
        const std::string_view arg = record.args[i];
        process.args.push_back(utils.isValidString(arg) ? std::string(arg) : escapeUnprintable(arg));
    }
    process.userName = qnova_lib::Utf8::repair(utils.getUsername(record.uid));
    process.executable = qnova_lib::Utf8::repair(cutAtNul(record.filename));
    process.parentExecutable = qnova_lib::Utf8::repair(cutAtNul(record.parentFilename));
    process.pid = record.pid;
    process.parentPid = record.pPid;
    event.payload = std::move(process);
    return event;
}

}  // namespace qnova_audit
