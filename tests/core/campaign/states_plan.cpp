// The exploration's plan and the names of its edges.
#include "states_plan.h"

#include <cstdlib>
#include <sstream>

#include "bench_units.h"
#include "pairs_judge.h"

namespace fault_states {

std::vector<OtherSecond> OtherFaults(bool bridged) {
    return faults_pairs::OtherSeconds(faults_pairs::PlanFor(bridged, false), 0);
}

std::string EdgeName(bool bridged, Edge edge) {
    if (edge == CleanEdge) return "the clean cycle";
    std::ostringstream out;
    if (IsCut(edge)) {
        out << faults_pairs::CutName(CutOf(edge)) << ", at frame " << CutFrame(edge) << " of the cycle";
        return out.str();
    }
    const std::vector<OtherSecond> others = OtherFaults(bridged);
    if (size_t(edge - 1) >= others.size()) return "an edge of no kind";
    const OtherSecond& other = others[edge - 1];
    switch (other.kind) {
    case Second::NoiseToDevice: return "bit errors towards the device at 5e-3 per byte in the cycle";
    case Second::NoiseToProgram: return "bit errors towards the program at 5e-3 per byte in the cycle";
    case Second::BridgeReplyLost: return "the cycle's first bridge reply lost";
    case Second::BridgeReplyDamaged:
        out << "one bit of byte " << int(other.at) << " of the cycle's first bridge reply flipped";
        return out.str();
    default:
        out << sim::CallName(sim::Call(other.at)) << " failing once, at its "
            << (other.kind == Second::CallFailsFirst ? "first call of the cycle"
                                                      : "call half a clean cycle's count into it");
        return out.str();
    }
}

namespace {

// One attempt of an exchange whose reply limit is limit_ms: the echo's wait, the
// reply's and the pause after it, each wait ending at most a poll after its limit.
uint64_t AttemptMs(uint32_t limit_ms) {
    return design::EchoLimitMs + design::PollSleepMs + limit_ms + design::PollSleepMs + design::ExchangePauseMs;
}

// An identity query with every attempt unanswered, each followed by a probe.
uint64_t IdentityMs() {
    return design::IdentityAttempts *
           (AttemptMs(design::IdentityLimitMs) + design::ProbeAnswerMs + design::PollSleepMs);
}

// The bridge request with every attempt unanswered, the later ones each after a
// break and its pause.
uint64_t BridgeMs() {
    return design::BridgeAttempts * (AttemptMs(design::IdentityLimitMs) + design::BreakMs + design::BreakSettleMs);
}

// A programming pass of a model: each of its requests (the image's frames, the
// identity read once more, the closing frame) at its own reply limit, every
// attempt but the last unanswered and each followed by the retry pause.
uint64_t PassMs(int slot) {
    uint64_t ms = 0;
    for (const sim::Bytes& frame : faults_test::PassFrames(slot)) {
        const char command = char(frame[2]);
        ms += command == 'I' ? IdentityMs()
                             : design::FrameAttempts * (AttemptMs(design::ReplyLimitMsOf(command)) +
                                                        design::FrameRetryPauseMs);
    }
    return ms;
}

// The design's worst cycle of the unit kind (the device on the line a NorvikAlpha,
// the one behind a NorvikBravo), and a minute each for the acquisition and the
// detection before and the failure path after.
uint64_t CycleBoundMs(bool bridged) {
    uint64_t ms = IdentityMs() + BridgeMs();
    if (bridged) ms += IdentityMs() + PassMs(faults_test::BravoSlot);
    ms += design::BreakMs + design::BreakSettleMs + IdentityMs() + PassMs(faults_test::AlphaSlot);
    return ms + 2 * 60000;
}

}  // namespace

Plan PlanFor(bool bridged) {
    Plan plan;
    plan.bridged = bridged;
    plan.cycle_bound_ms = CycleBoundMs(bridged);
    plan.workers = faults_pairs::CoresGiven();
    plan.progress = std::getenv("TAMLIN_FAULT_STATES_PROGRESS") != nullptr;
    plan.label = bridged ? "bridged unit" : "device alone";
    return plan;
}

Plan SampleFor(bool bridged) {
    Plan plan = PlanFor(bridged);
    plan.every_edge_depth = 2;
    plan.block_stride = faults_pairs::SampleBlockStride;
    plan.through_command = 'E';
    return plan;
}

bool TakesEveryEdge(const Plan& plan, uint32_t depth, bool through) {
    if (depth >= plan.every_edge_depth) return false;
    return depth == 0 || plan.through_command == 0 || through;
}

bool GoesThrough(const Plan& plan, Edge edge, uint8_t command) {
    return plan.through_command != 0 && IsCut(edge) && CutOf(edge) == Cut::PowerAsWritten &&
           command == plan.through_command;
}

bool CutsFrame(const Plan& plan, const sim::Bytes& frame, uint32_t block_in_cycle) {
    if (plan.block_stride == 0) return true;
    const uint8_t command = frame.size() > 2 ? frame[2] : 0;
    if (command != 'W') return true;
    return block_in_cycle % plan.block_stride == plan.block_stride / 2;
}

std::string ReplayCommand(bool bridged, const std::vector<Edge>& path) {
    std::ostringstream out;
    out << "TAMLIN_FAULT_STATES_PATH=" << (bridged ? "bridged" : "alone") << ":";
    for (size_t k = 0; k < path.size(); ++k) out << (k ? "," : "") << path[k];
    out << " build/native/tests/core/fault_tests --gtest_filter=FaultStatesReplay.OnePath";
    return out.str();
}

Edge CallFailsEdge(bool bridged, sim::Call call, bool middle) {
    const std::vector<OtherSecond> others = OtherFaults(bridged);
    const Second kind = middle ? Second::CallFailsMiddle : Second::CallFailsFirst;
    for (size_t k = 0; k < others.size(); ++k)
        if (others[k].kind == kind && others[k].at == uint8_t(call)) return Edge(1 + k);
    return CleanEdge;
}

}  // namespace fault_states
