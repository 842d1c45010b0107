// The faults that strike within one cycle.
#include "cycle_faults.h"

namespace faults_pairs {

void CountCleanCycle(bool bridged, uint32_t counts[CallKinds]) {
    const faults_test::Unit unit = faults_test::AddUnit(bridged);
    faults_test::Connect(unit);
    sim::PlugAdapter(true);
    faults_test::Operator op;
    op.Start({unit});
    sim::ScriptBoxAnswers({HostAnswerNo});
    sim::SetTimeLimitMs(LimitMs);
    try {
        UpdateWorker(reinterpret_cast<void*>(1));
    } catch (const sim::TimeLimitReached&) {
    }
    for (uint32_t k = 0; k < CallKinds; ++k) counts[k] = sim::CallCount(sim::Call(k));
}

void CycleFaults::Arm(const OtherSecond& other, uint64_t seed, uint32_t clean_calls, faults_test::Operator& op) {
    switch (other.kind) {
    case Second::NoiseToDevice:
    case Second::NoiseToProgram:
        noise_ = other.kind;
        noise_on_ = true;
        rng_ = std::make_unique<faults_test::Random>(seed);
        // The noise ends at the first failure it had a part in (not at an
        // adapter that is still out at the cycle's start).
        op.OnFailure([this] { noise_on_ = noise_on_ && noise_flips_ == 0; });
        break;
    case Second::BridgeReplyLost:
    case Second::BridgeReplyDamaged:
        bridge_fault_ = true;
        bridge_lost_ = other.kind == Second::BridgeReplyLost;
        bridge_damaged_at_ = bridge_lost_ ? -1 : other.at;
        break;
    default: {
        const sim::Call call = sim::Call(other.at);
        failing_call_ = int(other.at);
        failing_index_ = sim::CallCount(call) + (other.kind == Second::CallFailsMiddle ? clean_calls / 2 : 0);
        sim::FailCall(call, failing_index_, 1);
        break;
    }
    }
}

bool CycleFaults::OnByte(sim::Direction direction, uint8_t& value, const std::function<void()>& pull) {
    if (direction != sim::Direction::ToProgram) {
        if (noise_on_ && noise_ == Second::NoiseToDevice && rng_->Chance(NoisePpm)) {
            value ^= uint8_t(1u << rng_->Below(8));
            noise_flips_++;
        }
        return true;
    }
    if (armed_ && value == design::ReplyStart) {
        armed_ = false;
        pull();
    }
    if (noise_on_ && noise_ == Second::NoiseToProgram && rng_->Chance(NoisePpm)) {
        value ^= uint8_t(1u << rng_->Below(8));
        noise_flips_++;
    }
    if (bridge_reply_at_ >= 0) {
        const int at = bridge_reply_at_++;
        if (at + 1 >= int(BridgeReplyBytes)) bridge_reply_at_ = -1, bridge_fault_ = false;
        bridge_fault_struck_ = true;
        if (bridge_lost_) return false;
        if (at == bridge_damaged_at_) value ^= 0x10;
    }
    return true;
}

bool CycleFaults::Struck(Second kind) const {
    switch (kind) {
    case Second::Cut: return false;
    case Second::NoiseToDevice:
    case Second::NoiseToProgram: return noise_flips_ > 0;
    case Second::BridgeReplyLost:
    case Second::BridgeReplyDamaged: return bridge_fault_struck_;
    default: return failing_call_ >= 0 && sim::CallCount(sim::Call(failing_call_)) > failing_index_;
    }
}

void CycleFaults::EndCycle() {
    noise_on_ = false;
    bridge_fault_ = false;
    bridge_reply_at_ = -1;
}

}  // namespace faults_pairs
