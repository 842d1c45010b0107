// The two-fault campaign's planner: the kinds of fault, which frames carry a cut,
// which other second faults follow each first one, and the plan of a campaign
// for a unit kind, whole or as the faults stage's sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "design_numbers.h"
#include "sim/sim.h"

namespace faults_pairs {

enum class Cut : uint8_t {
    PowerAsWritten,  // the device the frame is for loses its power as the frame is written
    AdapterInReply,  // the adapter is pulled out on the first byte of the frame's reply
};

enum class Second : uint8_t {
    Cut,             // at frame `frame` of the recovery cycle
    NoiseToDevice,   // bit errors at 5e-3 per byte towards the device, for the recovery cycle
    NoiseToProgram,  // the same towards the program
    BridgeReplyLost,     // the recovery cycle's first R2 never arrives (bridged units)
    BridgeReplyDamaged,  // one bit of byte `at` of that R2 flipped (bridged units)
    CallFailsFirst,      // D2XX call `call` fails once, at its first call of the recovery cycle
    CallFailsMiddle,     // ... at its call half a clean cycle's count of it into the recovery cycle
    Count_
};

constexpr uint32_t NoisePpm = 5000;  // the campaign's worst bit error rate, 5e-3 per byte
constexpr uint32_t BridgeReplyBytes = design::BridgeReplyBytes;
constexpr uint64_t LimitMs = 240000;  // for each part of a run: the first cycle, the recovery, the rest
constexpr size_t MaxFirsts = 2 * 480, MaxSeconds = 2 * 480 + 64;
constexpr uint32_t CallKinds = uint32_t(sim::Call::Count_);
constexpr uint32_t SampleBlockStride = 75;  // every 75th block, from the 37th

const char* CutName(Cut cut);

// The plan of a campaign.
struct Plan {
    bool bridged = false;
    std::vector<Cut> first_cuts;         // the first fault's variants
    std::vector<Cut> second_cuts;        // the second cut's variants
    bool others = true;                  // the second faults other than cuts
    // The sample: only these frames (by their command letter and a stride through
    // the blocks) carry a first or a second cut; the full set takes every frame.
    bool sample = false;
    uint32_t block_stride = 0;
    bool verify_sharing = false;         // play shared pairs too, and compare
    unsigned workers = 1;
    bool progress = false;
    const char* label = "";
};

// The plan for a unit kind: the whole set, or the sample that also plays every
// shared pair and compares. TAMLIN_FAULT_PAIRS_PROGRESS prints progress.
Plan PlanFor(bool bridged, bool sample);

// One pair to play by itself in this process (the replay), or none.
struct Chosen {
    bool active = false;
    uint32_t first = 0;  // index among first faults: frame * variants + variant
    uint32_t second = 0;
};

// Whether a frame carries a cut: every frame of the whole set; in the sample
// every frame but the blocks, and of these every block_stride-th, from the middle
// of the first stride (block_in_cycle counts the blocks written before it).
bool CutsFrame(const Plan& plan, const sim::Bytes& frame, uint32_t block_in_cycle);

// A second fault other than a cut, as it is planned from the recovery cycle's start.
struct OtherSecond {
    Second kind;
    uint8_t at;  // the damaged byte, the failing call
};

// The second faults other than cuts that follow first fault `first`: the noise
// both ways, a bridge reply lost or damaged at each byte (bridged units), each
// call failing at its first call and half a clean cycle into it. The sample takes
// one damaged byte and one failing call per first fault, in turn.
std::vector<OtherSecond> OtherSeconds(const Plan& plan, uint32_t first);

unsigned CoresGiven();

}  // namespace faults_pairs
