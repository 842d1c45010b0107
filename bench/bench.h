// The update benchmark's parts: the steps of an update cycle as timed on the
// virtual clock, and the link's bound of each step worked out from what the line
// carried. Single-threaded, like the simulated world whose records it reads.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/sim.h"

namespace bench {

constexpr uint64_t NsPerUs = 1000;
constexpr uint64_t NsPerMs = 1000000;

enum class Phase { Detection, Identity, BridgeRequest, Programming, ClosingFrame, Count_ };
const char* PhaseName(Phase phase);

// One step of the cycle, timed on the virtual clock around the operations that
// make it up.
struct Step {
    const char* name;
    Phase phase;
    bool bridged;       // its frames pass through the bridge both ways
    uint32_t pause_ms;  // the design's pauses outside the exchanges: break, settle
    uint64_t start_us;
    uint64_t end_us;
    uint64_t cpu_ns;    // the process's CPU time over the step
    uint32_t calls;     // D2XX calls over the step
};

// What the line carried during one run, and when each byte that reached the
// adapter's receive pin was handed to the host's receive queue.
struct RunRecord {
    std::vector<sim::ProgramWrite> writes;
    std::vector<sim::LineByte> line;
    std::vector<uint64_t> delivered_ns;  // parallel to line
    uint64_t latency_restart_ns;         // the latency timer's start when it was set
    uint64_t end_us;                     // when the cycle returned
};

// The parts of a bound, in nanoseconds.
struct Bound {
    uint64_t wire_ns = 0;      // requests, replies and the bridge's relay at the line's rate
    uint64_t device_ns = 0;    // the device's time before each reply
    uint64_t delivery_ns = 0;  // the adapter's delivery of each reply's (or echo's) last byte
    uint64_t waits_ns = 0;     // the design's pauses: after each exchange, break, settle,
                               // the probe rhythm, the reply limit of an unanswered request
    uint64_t Total() const { return wire_ns + device_ns + delivery_ns + waits_ns; }
    void Add(const Bound& more);
};

// Consistency of the bound model with the run, over every exchange looked at.
struct ModelCheck {
    uint32_t exchanges = 0;
    uint32_t below_bound = 0;     // an exchange that took less than its bound: the model is wrong
    uint32_t off_timing = 0;      // a reply whose last byte came at another time than predicted
    uint32_t unexpected = 0;      // a reply of another length than the protocol gives
    uint64_t max_excess_ns = 0;   // the most an answered exchange took beyond its bound
};

// Plays the FT232R delivery rule (62-byte packets, the event character, the
// latency timer, 1 ms USB frames) over the bytes of the line log, for an adapter
// whose latency timer was set to latency_ms and started at restart_ns (a whole
// millisecond) before any byte came, and gives each byte's handover instant.
std::vector<uint64_t> ReplayDelivery(const std::vector<sim::LineByte>& line, uint32_t latency_ms,
                                     uint8_t event_char, uint64_t restart_ns);

// The bound of one step from the run's record.
Bound StepBound(const Step& step, const RunRecord& record, ModelCheck& check);

// The bound of the closing exchange of the cycle after its request's last byte
// reached the device (device time, reply, delivery, pause), for spans that end
// when the device received the closing frame.
uint64_t TailAfterLastRequestNs(const Step& last, const RunRecord& record);

}  // namespace bench
