// Links the auditd-listener module alone (with libaudit and libauparse) and
// drives it: recorded audit text in, events and their documents out; as root,
// a subscription to the kernel's read-only log group opened and closed again.
// Exit status 0 when everything holds.

#include <unistd.h>

#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dto/EventDto.h"
#include "dto/EventWriter.h"
#include "qnova/audit/auditd/LinuxAuditdEventListener.h"
#include "qnova/lib/utils/JsonReader.h"

namespace {

int failures = 0;

void check(bool holds, const std::string& what) {
    if (!holds) {
        std::cerr << "failed: " << what << '\n';
        ++failures;
    }
}

void checkRecordedEvents(const std::string& text) {
    auto listener = qnova_audit::LinuxAuditdEventListener::withoutSocket();
    listener->feed(text);
    const std::vector<dto::EventDto> events = listener->getLogs();
    check(events.size() == 2, "two execve events from the recorded audit text");
    if (events.size() != 2) {
        return;
    }
    const auto& process = std::get<ProcessCreationDto::ProcessCreation>(events[1].payload);
    check(process.pid == 15448 && process.parentPid == 15442, "process ids of the second event");
    check(process.executable == "/usr/bin/uname", "executable of the second event");
    check((process.args == std::vector<std::string>{"uname", "-s"}), "arguments of the second event");

    // The event record travels whole in the module: written and read back.
    for (const dto::EventDto& event : events) {
        const std::string document = dto::EventWriter::compact(event);
        dto::EventDto readBack = qnova_lib::JsonReader::parse(document).get<dto::EventDto>();
        check(readBack == event, "event document read back: " + document.substr(0, 120));
    }
}

void checkKernelSubscription() {
    if (::geteuid() != 0) {
        std::cerr << "not root: the kernel subscription is not checked\n";
        return;
    }
    try {
        auto& listener = qnova_audit::LinuxAuditdEventListener::getInstance();
        listener.AuditClose();
        // A closed listener answers a poll with what it holds, without error.
        listener.getLogs();
    } catch (const std::exception& e) {
        check(false, std::string("subscribing to the kernel's audit records: ") + e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: auditd_module_check <recorded audit log>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    check(in.good() && !text.str().empty(), std::string("reading ") + argv[1]);

    checkRecordedEvents(text.str());
    checkKernelSubscription();
    return failures == 0 ? 0 : 1;
}
