// The faults that strike within one cycle, as the two-fault campaign and the
// exploration of every state arm them: a cut in a frame's reply, a noisy
// stretch, a lost or damaged bridge reply, a D2XX call failing once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "bench_operator.h"
#include "faults_fixture.h"
#include "pairs_plan.h"

namespace faults_pairs {

// Plays a clean first cycle of a unit kind in this process, on the world as it is
// (the caller starts a fresh one), and gives each D2XX call's count over it: what
// a call failing half a clean cycle into its cycle counts from.
void CountCleanCycle(bool bridged, uint32_t counts[CallKinds]);

class CycleFaults {
public:
    // A fault other than a cut, from now on: the noise drawn from seed until the
    // first failure it had a part in, the bridge fault for the cycle's first
    // bridge reply, the call's failure at its next call (or, for CallFailsMiddle,
    // half of clean_calls of it later).
    void Arm(const OtherSecond& other, uint64_t seed, uint32_t clean_calls, faults_test::Operator& op);
    // The adapter to be pulled out on the first byte of the next reply.
    void ArmReplyCut() { armed_ = true; }
    bool ReplyCutArmed() const { return armed_; }
    void DisarmReplyCut() { armed_ = false; }
    // The cycle's first bridge request was written: its reply comes next.
    void OnBridgeRequest() {
        if (bridge_fault_) bridge_reply_at_ = 0;
    }
    // A byte in flight, which the faults may change; false drops it. pull is
    // called when an armed reply cut meets a reply's first byte.
    bool OnByte(sim::Direction direction, uint8_t& value, const std::function<void()>& pull);
    // Whether the armed fault of this kind struck.
    bool Struck(Second kind) const;
    // The cycle is over: no noise and no bridge fault go on into the next.
    void EndCycle();
    // Nothing armed or under way that a saved copy could not hold.
    bool AtRest() const { return !armed_ && !noise_on_ && !bridge_fault_ && bridge_reply_at_ < 0; }

private:
    bool armed_ = false;
    Second noise_ = Second::Cut;
    bool noise_on_ = false;
    uint32_t noise_flips_ = 0;
    std::unique_ptr<faults_test::Random> rng_;
    bool bridge_fault_ = false, bridge_lost_ = false, bridge_fault_struck_ = false;
    int bridge_damaged_at_ = -1, bridge_reply_at_ = -1;
    int failing_call_ = -1;
    uint32_t failing_index_ = 0;
};

}  // namespace faults_pairs
