// The two-fault campaign's planner: what faults strike where.
#include "pairs_plan.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace faults_pairs {

const char* CutName(Cut cut) {
    return cut == Cut::PowerAsWritten ? "device power lost as the frame is written"
                                      : "adapter pulled out in the frame's reply";
}

Plan PlanFor(bool bridged, bool sample) {
    Plan plan;
    plan.bridged = bridged;
    if (bridged) {
        plan.first_cuts = {Cut::PowerAsWritten};
    } else {
        plan.first_cuts = {Cut::PowerAsWritten, Cut::AdapterInReply};
    }
    plan.second_cuts = {Cut::PowerAsWritten, Cut::AdapterInReply};
    plan.sample = sample;
    plan.block_stride = SampleBlockStride;
    plan.verify_sharing = sample;
    plan.progress = std::getenv("TAMLIN_FAULT_PAIRS_PROGRESS") != nullptr;
    plan.workers = CoresGiven();
    plan.label = bridged ? "bridged unit" : "device alone";
    return plan;
}

bool CutsFrame(const Plan& plan, const sim::Bytes& frame, uint32_t block_in_cycle) {
    if (!plan.sample) return true;
    const uint8_t command = frame.size() > 2 ? frame[2] : 0;
    if (command != 'W') return true;
    return block_in_cycle % plan.block_stride == plan.block_stride / 2;
}

std::vector<OtherSecond> OtherSeconds(const Plan& plan, uint32_t first) {
    std::vector<OtherSecond> others = {{Second::NoiseToDevice, 0}, {Second::NoiseToProgram, 0}};
    if (plan.bridged) {
        others.push_back({Second::BridgeReplyLost, 0});
        for (uint8_t at = 0; at < BridgeReplyBytes; ++at)
            if (!plan.sample || at == first % BridgeReplyBytes) others.push_back({Second::BridgeReplyDamaged, at});
    }
    for (uint8_t call = 0; call < CallKinds; ++call) {
        if (plan.sample && call != first % CallKinds) continue;
        others.push_back({Second::CallFailsFirst, call});
        if (!plan.sample) others.push_back({Second::CallFailsMiddle, call});
    }
    return others;
}

unsigned CoresGiven() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 1;
}

}  // namespace faults_pairs
