// The parser's callback: one assembled audit event in, process-creation events out.

#include <charconv>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qnova/audit/auditd/LinuxAuditdEventListener.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/lib/utils/Utf8.h"

namespace qnova_audit {

namespace {

// The field at the parser's cursor in interpreted form: "syscall" as the call's
// name, quoted or hex-encoded texts decoded. Raw text when it has none.
std::string fieldText(auparse_state_t* au) {
    const char* text = auparse_interpret_field(au);
    if (text == nullptr) {
        text = auparse_get_field_str(au);
    }
    return text != nullptr ? std::string(text) : std::string();
}

// The field's text as a whole decimal number of type T; 0 when it is not one
// (a wrapped -1 would pass for a real process id).
template <typename T>
T fieldInteger(auparse_state_t* au) {
    const char* text = auparse_get_field_str(au);
    if (text == nullptr) {
        return 0;
    }
    const std::string_view view(text);
    T value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    return error == std::errc() && end == view.data() + view.size() ? value : T{0};
}

// "a3" and the pieces "a3[0]", "a3[1]"... of a long argument give 3; "a3_len",
// "argc" and anything else give nothing.
std::optional<std::uint32_t> argumentIndex(std::string_view name) {
    if (name.size() < 2 || name.front() != 'a') {
        return std::nullopt;
    }
    std::uint32_t index = 0;
    const char* const last = name.data() + name.size();
    const auto [end, error] = std::from_chars(name.data() + 1, last, index);
    if (error != std::errc() || (end != last && *end != '[')) {
        return std::nullopt;
    }
    return index;
}

struct ExecveArguments {
    std::int32_t count = 0;
    // Pieces of a split argument come in order and are joined before the UTF-8
    // repair, since the kernel splits by bytes, not characters.
    std::map<std::uint32_t, std::string> byIndex;
};

void readExecveRecord(auparse_state_t* au, ExecveArguments& arguments) {
    if (auparse_first_field(au) <= 0) {
        return;
    }
    do {
        const std::string_view name = auparse_get_field_name(au);
        if (name == "argc") {
            arguments.count = fieldInteger<std::int32_t>(au);
        } else if (const std::optional<std::uint32_t> index = argumentIndex(name)) {
            arguments.byIndex[*index] += fieldText(au);
        }
    } while (auparse_next_field(au) > 0);
}

// The process of a SYSCALL record that reports an exec that ran; nothing for
// other calls. Each miss of a PATH search is a failed execve of the caller's own
// executable, which must not pass for a program started. A record without a
// "success" field is taken as it stands.
std::optional<ProcessCreationDto::ProcessCreation> readSyscallRecord(auparse_state_t* au) {
    if (auparse_first_field(au) <= 0) {
        return std::nullopt;
    }
    ProcessCreationDto::ProcessCreation process;
    bool exec = false;
    bool failed = false;
    do {
        const std::string_view name = auparse_get_field_name(au);
        if (name == "syscall") {
            // fexecve reaches the kernel as execveat.
            const std::string call = fieldText(au);
            exec = call == "execve" || call == "execveat";
        } else if (name == "success") {
            failed = fieldText(au) == "no";
        } else if (name == "ppid") {
            process.parentPid = fieldInteger<std::uint32_t>(au);
        } else if (name == "pid") {
            process.pid = fieldInteger<std::uint32_t>(au);
        } else if (name == "exe") {
            process.executable = qnova_lib::Utf8::repair(fieldText(au));
        }
    } while (auparse_next_field(au) > 0);
    if (!exec || failed) {
        return std::nullopt;
    }
    return process;
}

// The C library's fixed 24-character local time, newline included.
std::string ctimeText(std::time_t seconds) {
    char text[26];
    return ::ctime_r(&seconds, text) != nullptr ? std::string(text) : std::string();
}

std::vector<dto::EventDto> readExecveEvents(auparse_state_t* au) {
    if (auparse_first_record(au) <= 0) {
        return {};
    }
    std::vector<ProcessCreationDto::ProcessCreation> processes;
    ExecveArguments arguments;
    do {
        const char* type = auparse_get_type_name(au);
        const std::string_view typeName = type != nullptr ? type : "";
        if (typeName == "SYSCALL") {
            if (auto process = readSyscallRecord(au)) {
                processes.push_back(std::move(*process));
            }
        } else if (typeName == "EXECVE") {
            readExecveRecord(au, arguments);
        }
    } while (auparse_next_record(au) > 0);

    std::vector<dto::EventDto> events;
    for (ProcessCreationDto::ProcessCreation& process : processes) {
        process.argsCount = arguments.count;
        for (const auto& [index, argument] : arguments.byIndex) {
            process.args.push_back(qnova_lib::Utf8::repair(argument));
        }
        dto::EventDto event;
        event.timestamp = ctimeText(auparse_get_time(au));
        event.message = dto::PROCESSCREATIONLABEL;
        event.payload = std::move(process);
        events.push_back(std::move(event));
    }
    return events;
}

}  // namespace

void AuparseCallback(auparse_state_t* au, auparse_cb_event_t cbEventType, void* userData) {
    if (cbEventType != AUPARSE_CB_EVENT_READY || userData == nullptr) {
        return;
    }
    // Called from inside the C parser: nothing may unwind through it.
    try {
        std::vector<dto::EventDto> events = readExecveEvents(au);
        if (!events.empty()) {
            static_cast<LinuxAuditdEventListener*>(userData)->append(std::move(events));
        }
    } catch (const std::exception& e) {
        qnova_lib::reporter().report("auditd", e.what());
    } catch (...) {
        qnova_lib::reporter().report("auditd", "unknown error while reading an audit event");
    }
}

}  // namespace qnova_audit
