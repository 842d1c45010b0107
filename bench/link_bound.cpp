// The link's bound of each step of an update cycle: the line's wire time, the
// device's times, the adapter's delivery of each reply and the pauses that the
// design asks for, worked out from what the line carried in the run.
#include <algorithm>
#include <deque>

#include "bench/bench.h"
#include "link/link.h"
#include "update/update.h"

namespace bench {

namespace {

constexpr uint64_t ByteNs = sim::ByteTimeNs;
constexpr uint64_t NeverNs = UINT64_MAX;
constexpr uint32_t PacketBytes = 62;
constexpr uint32_t IdentityReplyBytes = 22;  // AD, match, n = 17, payload, CRC
constexpr uint32_t TagReplyBytes = 7;        // AD, match, n = 2, 'R' digit, CRC
constexpr uint64_t ExchangePauseNs = uint64_t(ExchangePauseMs) * NsPerMs;
constexpr uint64_t ProbePassNs = uint64_t(DetectionPollMs) * NsPerMs;
// The line log holds whole microseconds; a byte's stop bit ended within the
// microsecond after its entry, and a reply predicted from the byte times may
// differ from its entry by that much either way.
constexpr uint64_t LogHalfUsNs = 500;
constexpr uint64_t TimingSlackNs = 2000;

uint64_t CeilMs(uint64_t t_ns) { return (t_ns + NsPerMs - 1) / NsPerMs * NsPerMs; }

uint64_t ArrivalNs(const sim::LineByte& byte) { return byte.at_us * NsPerUs + LogHalfUsNs; }

// The device's time before its reply, per command, from the simulated device's
// own table (a core test pins it to the device protocol's figures).
uint64_t DeviceTimeNs(uint8_t command) { return uint64_t(sim::DeviceTimeMs(char(command))) * NsPerMs; }

uint32_t ReplyBytes(uint8_t command) { return command == 'I' ? IdentityReplyBytes : TagReplyBytes; }

// The reply limit that the program's caller passes for a request of this command.
uint64_t ReplyLimitNs(uint8_t command) {
    switch (command) {
    case 'I':
    case 'B': return uint64_t(IdentityLimitMs) * NsPerMs;
    case 'V': return uint64_t(LongFrameLimitMs) * NsPerMs;
    default: return uint64_t(FrameLimitMs) * NsPerMs;
    }
}

uint64_t Lag(uint64_t delivered_ns, uint64_t arrival_ns) {
    return delivered_ns > arrival_ns ? delivered_ns - arrival_ns : 0;
}

bool IsProbe(const sim::Bytes& bytes) {
    return bytes.size() == sizeof Probe && std::equal(bytes.begin(), bytes.end(), Probe);
}

// Indices of the line log's bytes of one direction within [from_us, to_us).
std::vector<size_t> BytesBetween(const RunRecord& record, sim::Direction direction, uint64_t from_us,
                                 uint64_t to_us) {
    std::vector<size_t> found;
    const auto first = std::lower_bound(record.line.begin(), record.line.end(), from_us,
                                        [](const sim::LineByte& b, uint64_t t) { return b.at_us < t; });
    for (auto it = first; it != record.line.end() && it->at_us < to_us; ++it) {
        if (it->direction == direction) found.push_back(size_t(it - record.line.begin()));
    }
    return found;
}

uint64_t NextWriteUs(const RunRecord& record, size_t write) {
    return write + 1 < record.writes.size() ? record.writes[write + 1].at_us : record.end_us;
}

// One request and its reply (or the silence that the program waits out), taken
// as the step ends or the next write begins, whichever is first.
Bound ExchangeBound(const RunRecord& record, size_t write, bool bridged, uint64_t step_end_us,
                    ModelCheck& check) {
    const sim::ProgramWrite& w = record.writes[write];
    const uint64_t w_ns = w.at_us * NsPerUs;
    const uint64_t length = w.bytes.size();
    const uint8_t command = length > 2 ? w.bytes[2] : 0;
    const uint64_t window_end_us = NextWriteUs(record, write);
    const std::vector<size_t> reply = BytesBetween(record, sim::Direction::ToProgram, w.at_us, window_end_us);

    Bound bound;
    bound.waits_ns += ExchangePauseNs;
    if (!reply.empty()) {
        const uint64_t relay_ns = bridged ? 2 * ByteNs : 0;
        const size_t last = reply.back();
        const uint64_t arrival = ArrivalNs(record.line[last]);
        // The reply's last byte as the protocol's times place it; the log must agree.
        const uint64_t predicted = w_ns + (length + reply.size()) * ByteNs + relay_ns + DeviceTimeNs(command);
        const uint64_t off = arrival > predicted ? arrival - predicted : predicted - arrival;
        if (off > TimingSlackNs) ++check.off_timing;
        if (reply.size() != ReplyBytes(command)) ++check.unexpected;
        bound.wire_ns += (length + reply.size()) * ByteNs + relay_ns;
        bound.device_ns += DeviceTimeNs(command);
        bound.delivery_ns += Lag(record.delivered_ns[last], predicted);
    } else {
        // No answer: the program waits out its reply limit after the echo.
        const std::vector<size_t> echo = BytesBetween(record, sim::Direction::ToDevice, w.at_us, window_end_us);
        bound.wire_ns += length * ByteNs;
        if (echo.size() >= length) bound.delivery_ns += Lag(record.delivered_ns[echo[length - 1]], w_ns + length * ByteNs);
        bound.waits_ns += ReplyLimitNs(command);
    }

    const uint64_t taken_ns = (std::min(window_end_us, step_end_us) - w.at_us) * NsPerUs;
    ++check.exchanges;
    if (taken_ns < bound.Total()) ++check.below_bound;
    if (!reply.empty() && taken_ns > bound.Total())
        check.max_excess_ns = std::max(check.max_excess_ns, taken_ns - bound.Total());
    return bound;
}

// Detection: one probe per pass of DetectionPollMs, the answers read at the end
// of each pass. The bound is that rhythm on an ideal host, where every pass lasts
// exactly DetectionPollMs and calls take no time: it ends with the pass in which
// the fourth answer is on hand. That answer is on hand, after the write of the
// probe it answered, by the probe's and the answer's wire time (and the relay)
// and the delivery of its last byte, all as they were in the run.
Bound DetectionBound(const RunRecord& record, const std::vector<size_t>& writes, uint64_t step_end_us) {
    Bound bound;
    uint32_t answers = 0;
    for (size_t k = 0; k < writes.size(); ++k) {
        const sim::ProgramWrite& w = record.writes[writes[k]];
        if (!IsProbe(w.bytes)) continue;
        const uint64_t until = k + 1 < writes.size() ? record.writes[writes[k + 1]].at_us : step_end_us;
        const std::vector<size_t> in = BytesBetween(record, sim::Direction::ToProgram, w.at_us, until);
        bool answered = false;
        size_t second = 0;
        for (size_t i = 0; i + 1 < in.size(); ++i) {
            if (record.line[in[i]].value == ShortAnswerStart && record.line[in[i + 1]].value == ShortAnswerSecond) {
                answered = true;
                second = in[i + 1];
                break;
            }
        }
        if (!answered || ++answers < AnswersToDetect) continue;
        const uint64_t on_hand = record.delivered_ns[second] - w.at_us * NsPerUs;
        const uint64_t passes = k + std::max<uint64_t>(1, (on_hand + ProbePassNs - 1) / ProbePassNs);
        bound.waits_ns += passes * ProbePassNs;
        return bound;
    }
    // Fewer than four answers: the detection failed and so did the run, which
    // reports that instead; a bound far above any time keeps the ratio sane.
    bound.waits_ns = NeverNs / 4;
    return bound;
}

std::vector<size_t> WritesOf(const Step& step, const RunRecord& record) {
    std::vector<size_t> writes;
    for (size_t i = 0; i < record.writes.size(); ++i) {
        const uint64_t at = record.writes[i].at_us;
        if (at >= step.start_us && at < step.end_us) writes.push_back(i);
    }
    return writes;
}

}  // namespace

const char* PhaseName(Phase phase) {
    switch (phase) {
    case Phase::Detection: return "detection";
    case Phase::Identity: return "identity";
    case Phase::BridgeRequest: return "bridge request";
    case Phase::Programming: return "programming";
    case Phase::ClosingFrame: return "closing frame";
    default: return "?";
    }
}

void Bound::Add(const Bound& more) {
    wire_ns += more.wire_ns;
    device_ns += more.device_ns;
    delivery_ns += more.delivery_ns;
    waits_ns += more.waits_ns;
}

std::vector<uint64_t> ReplayDelivery(const std::vector<sim::LineByte>& line, uint32_t latency_ms,
                                     uint8_t event_char, uint64_t restart_ns) {
    std::vector<uint64_t> delivered(line.size(), NeverNs);
    std::deque<size_t> chip;  // waiting in the chip, oldest first
    const uint64_t latency_ns = uint64_t(latency_ms) * NsPerMs;

    // The next handover: the event character, a full packet, or the latency timer
    // running out with bytes waiting, at whole milliseconds.
    auto next = [&](bool& packet) {
        uint64_t at = NeverNs;
        packet = false;
        for (size_t i : chip) {
            if (line[i].value == event_char) {
                at = CeilMs(ArrivalNs(line[i]));
                break;
            }
        }
        if (chip.size() >= PacketBytes) {
            const uint64_t full = CeilMs(ArrivalNs(line[chip[PacketBytes - 1]]));
            if (full < at) {
                at = full;
                packet = true;
            }
        }
        uint64_t expiry = restart_ns + latency_ns;
        const uint64_t first = ArrivalNs(line[chip.front()]);
        if (first > expiry) expiry += (first - expiry + latency_ns - 1) / latency_ns * latency_ns;
        if (expiry < at) {
            at = expiry;
            packet = false;
        }
        return at;
    };
    // Every handover before limit_ns (bytes that arrive at a USB frame's instant
    // still go with it).
    auto hand_over_before = [&](uint64_t limit_ns) {
        while (!chip.empty()) {
            bool packet = false;
            const uint64_t at = next(packet);
            if (at >= limit_ns) return;
            const size_t count = packet ? PacketBytes : chip.size();
            for (size_t n = 0; n < count; ++n) {
                delivered[chip.front()] = at;
                chip.pop_front();
            }
            restart_ns = at;
        }
    };
    for (size_t i = 0; i < line.size(); ++i) {
        hand_over_before(ArrivalNs(line[i]));
        chip.push_back(i);
    }
    hand_over_before(NeverNs);
    return delivered;
}

Bound StepBound(const Step& step, const RunRecord& record, ModelCheck& check) {
    const std::vector<size_t> writes = WritesOf(step, record);
    Bound bound;
    bound.waits_ns += uint64_t(step.pause_ms) * NsPerMs;
    if (step.phase == Phase::Detection) {
        bound.Add(DetectionBound(record, writes, step.end_us));
        return bound;
    }
    for (size_t write : writes) bound.Add(ExchangeBound(record, write, step.bridged, step.end_us, check));
    return bound;
}

uint64_t TailAfterLastRequestNs(const Step& last, const RunRecord& record) {
    const std::vector<size_t> writes = WritesOf(last, record);
    if (writes.empty()) return 0;
    ModelCheck unused;
    const size_t write = writes.back();
    const Bound bound = ExchangeBound(record, write, last.bridged, last.end_us, unused);
    return bound.Total() - record.writes[write].bytes.size() * ByteNs;
}

}  // namespace bench
