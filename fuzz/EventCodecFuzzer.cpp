// Fuzz target: the event codec against the JSON library. The bytes are read
// as a document by both readers, which must give equal records or the same
// error (kind, id and message); and they are taken as the makings of a
// record, which both writers must write to the same text (or both refuse),
// whose text the fast reader must take by itself and read back as the
// library does.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fuzzer/FuzzedDataProvider.h>

#include "dto/EventDto.h"
#include "dto/EventReader.h"
#include "dto/EventWriter.h"
#include "fuzz/FuzzChecks.h"
#include "tests/support/EventCodecReference.h"

namespace {

// At most 64 arbitrary bytes, so control bytes and ill-formed UTF-8 reach the writers' string
// escaping.
std::string text(FuzzedDataProvider& in) {
    return in.ConsumeRandomLengthString(64);
}

double real(FuzzedDataProvider& in) {
    // Any bit pattern: NaNs, infinities, subnormals and negative zero too.
    return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
}

// The whole range of T, including negative values and both extremes.
template <typename T>
T number(FuzzedDataProvider& in) {
    return in.ConsumeIntegral<T>();
}

// The case numbers follow the alternatives of dto::Payload, with 0 for the empty one, because
// messageFor indexes its labels by payload.index().
dto::Payload payload(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
    case 1: {
        ProcessCreationDto::ProcessCreation p;
        p.parentPid = number<std::uint32_t>(in);
        p.pid = number<std::uint32_t>(in);
        p.executable = text(in);
        p.parentExecutable = text(in);
        for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
            p.args.push_back(text(in));
        }
        p.userName = text(in);
        p.argsCount = number<std::int32_t>(in);
        return p;
    }
    case 2:
        // Braced initialisation evaluates its elements left to right, so the input bytes are
        // consumed in field order and each input builds the same record every time.
        return NetworkConnectionDto::NetworkConnection{text(in), number<std::int32_t>(in), text(in),
                                                       number<std::int32_t>(in), text(in), text(in),
                                                       text(in), number<std::int32_t>(in), text(in), text(in)};
    case 3: return SoftwareInstalledDto::SoftwareInstalled{text(in), text(in), text(in), text(in)};
    case 4: {
        GraphNodeDto::GraphNode g;
        for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
            const std::string label =
                in.PickValueInArray({GraphNodeDto::PROCESSNODELABEL, GraphNodeDto::TRAFFICNODELABEL, std::string("x")});
            // Mostly the node its label names; now and then the other.
            const bool mismatch = in.ConsumeIntegralInRange(0, 15) == 0;
            // A traffic node is built when the label names traffic or when a mismatch is drawn,
            // but not both. For example, "x" with no mismatch (15 chances in 16) gets a process
            // node.
            if ((label == GraphNodeDto::TRAFFICNODELABEL) != mismatch) {
                g.path.emplace_back(label, TrafficNodeDto::TrafficNode{text(in), number<std::int32_t>(in), text(in),
                                                                       number<std::int32_t>(in), text(in), text(in),
                                                                       text(in)});
            } else {
                g.path.emplace_back(label, ProcessNodeDto::ProcessNode{text(in)});
            }
        }
        return g;
    }
    case 5: return CpuStatusDto::CpuStatus{real(in), number<std::int32_t>(in)};
    case 6: return MemoryStatusDto::MemoryStatus{real(in), real(in)};
    case 7: return WifiStatusDto::WifiStatus{real(in), in.ConsumeBool(), text(in), text(in)};
    default: return std::monostate{};
    }
}

// Case 1 is a provenance chain of up to four entries, case 2 an alert, and 0 the empty
// alternative, following the order of dto::AnalysisPayload.
dto::AnalysisPayload analysisPayload(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 1: {
        ProvenanceDto::Provenance p;
        for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
            p.parentProcesses.emplace_back(number<std::uint32_t>(in), text(in));
        }
        return p;
    }
    case 2: return AlertDto::Alert{text(in), text(in), text(in), text(in), text(in), text(in)};
    default: return std::monostate{};
    }
}

// The label of the alternative `payload` holds, mostly; now and then another
// label or any text, so mismatches and unknown labels are tried too.
std::string messageFor(FuzzedDataProvider& in, const dto::Payload& payload) {
    static const std::string LABELS[] = {"",
                                         dto::PROCESSCREATIONLABEL,
                                         dto::NETWORKCONNECTIONLABEL,
                                         dto::SOFTWAREINSTALLEDLABEL,
                                         dto::GRAPHLABEL,
                                         dto::CPUSTATUSLABEL,
                                         dto::MEMORYSTATUSLABEL,
                                         dto::WIFISTATUSLABEL};
    // Draw 0 gives any label, including the empty one, and draw 1 gives random text; the other 14
    // of 16 draws give the label matching the payload.
    switch (in.ConsumeIntegralInRange(0, 15)) {
    case 0: return LABELS[in.ConsumeIntegralInRange<std::size_t>(0, 7)];
    case 1: return text(in);
    default: return LABELS[payload.index()];
    }
}

std::string analysisFor(FuzzedDataProvider& in, const dto::AnalysisPayload& payload) {
    // Indexed by the analysis payload's alternative, so the order must follow
    // dto::AnalysisPayload.
    static const std::string LABELS[] = {"", "Provenance_Data", "Alerts"};
    switch (in.ConsumeIntegralInRange(0, 15)) {
    case 0: return LABELS[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
    case 1: return text(in);
    default: return LABELS[payload.index()];
    }
}

// The labels are chosen last, after both payloads exist, so they can be matched to them.
dto::EventDto record(FuzzedDataProvider& in) {
    dto::EventDto e;
    e.timestamp = text(in);
    e.count = number<std::uint32_t>(in);
    e.tag = text(in);
    e.ecsVersion = text(in);
    e.hostname = text(in);
    e.osType = text(in);
    e.osVersion = text(in);
    e.ip = text(in);
    e.qnovaId = text(in);
    e.payload = payload(in);
    e.analysisPayload = analysisPayload(in);
    e.message = messageFor(in, e.payload);
    e.analysis = analysisFor(in, e.analysisPayload);
    return e;
}

// Both writers give the same text, or both refuse the record.
std::optional<std::string> checkWriters(const dto::EventDto& e, const dto::EventDto& base) {
    // Stays empty when the reference writer refuses the record by throwing bad_variant_access.
    std::optional<std::string> expected;
    try {
        expected = qnova_test::referenceText(e);
    } catch (const std::bad_variant_access&) {
    }
    try {
        // The plain writer, and the writer that reuses base's member text and ends, must each
        // produce the reference's text.
        const std::string written = dto::EventWriter::compact(e);
        const dto::EventWriter::Members members = dto::EventWriter::compactMembers(base);
        const std::string reused = dto::EventWriter::compactReusing(e, base, members.text, members.ends);
        if (!expected || written != *expected || reused != *expected) {
            fuzzFailure("the writers differ:\n" + written + "\n" + reused + "\n" + expected.value_or("(refused)"));
        }
    } catch (const std::bad_variant_access&) {
        // The codec refused, so it may do so only when the reference also refused.
        if (expected) {
            fuzzFailure("the codec refused a record the library writes:\n" + *expected);
        }
    }
    return expected;
}

// Both readers start from the same record, so differences in what a read keeps or overwrites are
// caught along with differences in what it parses.
void checkRead(std::string_view text, const dto::EventDto& start) {
    const qnova_test::ReadOutcome want = qnova_test::referenceRead(text, start);
    const qnova_test::ReadOutcome got = qnova_test::codecRead(text, start);
    if (!qnova_test::sameOutcome(got, want)) {
        fuzzFailure("the readers differ on:\n" + std::string(text) + "\ncodec: " + qnova_test::describe(got) +
                    "\nlibrary: " + qnova_test::describe(want));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The raw input is first tried as a document in its own right, read into an empty record.
    checkRead(bytes, dto::EventDto{});

    FuzzedDataProvider in(data, size);
    dto::EventDto base = record(in);
    // The record to write is either unrelated to base or equal to it, so the reusing writer meets
    // both differing and fully matching members.
    const dto::EventDto e = in.ConsumeBool() ? record(in) : base;
    try {
        (void)dto::EventWriter::compactMembers(base);
    } catch (const std::bad_variant_access&) {
        base = dto::EventDto{};  // a record the writer refuses has no text to reuse
    }
    const std::optional<std::string> written = checkWriters(e, base);
    if (written) {
        dto::EventDto direct;
        // Only acceptance matters here; the record read into `direct` is not used further.
        if (!dto::EventReader::readDirect(*written, direct)) {
            fuzzFailure("the fast reader did not take a written document:\n" + *written);
        }
        // Read over base instead of an empty record, so reading into a record that already holds
        // values is compared too.
        checkRead(*written, base);
    }
    return 0;
}
