// The two-fault campaign's player, as pairs_player.h says how it plays.
#include "pairs_player.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bench_operator.h"
#include "cycle_faults.h"
#include "faults_fixture.h"
#include "pairs_judge.h"
#include "tests/core/program_state.h"

namespace faults_pairs {

using namespace faults_test;

namespace {

// Plays one campaign of a unit kind. Each process of the run is a copy of the
// one before, forked where a fault strikes; `role_` says which kind it is.
class Player {
public:
    Player(const Plan& plan, Shared* shared, Store* store, Chosen chosen)
        : plan_(plan), shared_(shared), store_(store), chosen_(chosen) {}

    // Runs in a process of its own; never returns.
    [[noreturn]] void Run(const std::function<void()>& restart) {
        restart_ = restart;
        CountCleanCycle();
        restart_();
        unit_ = AddUnit(plan_.bridged);
        Connect(unit_);
        sim::PlugAdapter(true);
        direct_closing_ = PassFrames(AlphaSlot).back();  // the device on the line is a NorvikAlpha
        op_ = std::make_unique<Operator>();
        op_->Start({unit_});
        Install();
        sim::ScriptBoxAnswers({HostAnswerNo});
        Play(LimitMs);
        // Only the clean first cycle gets here: every copy ends on its own.
        AwaitFirsts(0);
        shared_->firsts = frame_in_cycle_;
        std::fflush(nullptr);
        _exit(0);
    }

    // Set by the fixture before Run: what it installs the run's faults through.
    std::function<void(sim::ByteFault)> on_byte;
    std::function<void(std::function<void(const Bytes&)>)> on_write;

private:
    enum class Role { Clean, First, Second };

    void CountCleanCycle() {
        restart_();
        faults_pairs::CountCleanCycle(plan_.bridged, shared_->clean_calls);
    }

    // The worker until it returns or the bound; then the process's end.
    void Play(uint64_t limit_ms) {
        sim::SetTimeLimitMs(sim::NowUs() / 1000 + limit_ms);
        bool returned = false;
        try {
            UpdateWorker(reinterpret_cast<void*>(1));
            returned = true;
        } catch (const sim::TimeLimitReached&) {
        }
        if (role_ == Role::Clean) return;
        Finish(returned);
    }

    // A copy of this process, run from here; true in the copy.
    bool Branch() {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) return true;
        if (pid < 0) return false;
        int status = 0;
        waitpid(pid, &status, 0);
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) died_ = true;
        return false;
    }

    // The first fault's copies run side by side, as many as there are workers.
    bool BranchFirst() {
        AwaitFirsts(plan_.workers - 1);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) return true;
        if (pid > 0) shared_->running.fetch_add(1);
        return false;
    }
    void AwaitFirsts(uint32_t at_most) {
        for (;;) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, at_most + 1 > shared_->running.load() ? WNOHANG : 0);
            if (pid > 0) {
                shared_->running.fetch_sub(1);
                continue;
            }
            if (shared_->running.load() <= at_most || pid < 0) return;
        }
    }

    // The device a frame written now goes to: the one behind while the bridge is open.
    int TargetNow() const {
        return unit_.behind >= 0 && sim::Device(unit_.direct).bridging ? unit_.behind : unit_.direct;
    }

    void Strike(Cut cut) {
        ++strikes_;
        strike_page_ = sim::CallCount(sim::Call::SetLatencyTimer);
        if (cut == Cut::PowerAsWritten)
            sim::DisconnectDevice(target_);
        else
            sim::PlugAdapter(false);
    }

    void Install() {
        on_write([this](const Bytes& written) { OnWrite(written); });
        on_byte([this](sim::Direction direction, uint8_t& value) { return OnByte(direction, value); });
        sim::OnCall([this](sim::Call call) { OnCall(call); });
    }

    void OnWrite(const Bytes& written) {
        if (faults_.ReplyCutArmed()) {
            // The next write came before the frame's reply: no reply to cut.
            faults_.DisarmReplyCut();
            NotACase();
        }
        if (IsProbe(written)) return;
        // The recovery cycle's first bridge request: its reply, the R2, comes next.
        if (written.size() > 2 && written[2] == 'B' && ++bridge_requests_ == 1) faults_.OnBridgeRequest();
        const bool lost_r6 = written == direct_closing_;
        const bool sampled = CutsFrame(plan_, written, block_in_cycle_);
        const uint32_t frame = frame_in_cycle_++;
        if (written.size() > 2 && written[2] == 'W') ++block_in_cycle_;
        if (role_ == Role::Clean && sampled) {
            for (size_t v = 0; v < plan_.first_cuts.size(); ++v) {
                const uint32_t index = uint32_t(frame * plan_.first_cuts.size() + v);
                if (index >= MaxFirsts) continue;
                const bool go = chosen_.active ? chosen_.first == index : BranchFirst();
                if (!go) continue;
                role_ = Role::First;
                first_ = index;
                FirstInfo& info = shared_->first[first_];
                info.cut = plan_.first_cuts[v];
                info.frame = uint16_t(frame);
                info.lost_r6 = lost_r6 && info.cut == Cut::AdapterInReply;
                info.command = written.size() > 2 ? written[2] : 0;
                target_ = TargetNow();
                Apply(info.cut);
                return;
            }
        } else if (role_ == Role::First && recovery_ && sampled) {
            for (Cut cut : plan_.second_cuts) {
                const uint32_t index = seconds_++;
                if (index >= MaxSeconds) continue;
                PairResult& r = shared_->pair[first_][index];
                r.kind = Second::Cut;
                r.cut = cut;
                r.frame = uint16_t(frame);
                r.lost_r6 = lost_r6 && cut == Cut::AdapterInReply;
                const bool go = chosen_.active ? chosen_.second == index : Branch();
                if (!go) {
                    if (died_) Died(index);
                    continue;
                }
                BecomeSecond(index);
                target_ = TargetNow();
                Apply(cut);
                return;
            }
        }
    }

    void Apply(Cut cut) {
        if (cut == Cut::PowerAsWritten)
            Strike(cut);
        else
            faults_.ArmReplyCut();
    }

    bool OnByte(sim::Direction direction, uint8_t& value) {
        return faults_.OnByte(direction, value, [this] { Strike(Cut::AdapterInReply); });
    }

    // The start of a cycle: the first call after a close that followed a strike,
    // where the worker holds nothing but the process-wide state.
    void OnCall(sim::Call call) {
        if (call == sim::Call::Close) {
            // The close at a cycle's end comes with the cycle's log still shown;
            // the one of a connection attempt within a cycle's start follows the
            // log's clear.
            const StatusLogState log = StatusSnapshot();
            closed_ = log.index != 0 || log.full != 0;
            return;
        }
        if (call != sim::Call::CreateDeviceInfoList || !closed_) return;
        closed_ = false;
        if (role_ == Role::First && strikes_ > 0 && !recovery_) {
            AtRecoveryStart();
        } else if (role_ == Role::First && recovery_) {
            Finish(false);  // the recovery cycle is over: every second fault has its copy
        } else if (role_ == Role::Second && !after_second_) {
            AfterSecond();
        }
    }

    void AtRecoveryStart() {
        FirstInfo& info = shared_->first[first_];
        info.state = FirstInfo::Recovered;
        sim::SetTimeLimitMs(sim::NowUs() / 1000 + LimitMs);
        Bytes copy;
        if (!chosen_.active && SaveCopy(copy)) {
            bool claimed = false;
            Store::Entry* entry = store_->FindOrClaim(copy, claimed);
            if (entry != nullptr && !claimed && !plan_.verify_sharing && store_->Await(entry)) {
                const size_t size = entry->payload_size;
                const PairResult* rows = reinterpret_cast<const PairResult*>(store_->Payload(entry));
                const size_t count = size / sizeof(PairResult);
                for (size_t k = 0; k < count && k < MaxSeconds; ++k) {
                    PairResult r = rows[k];
                    if (r.state == PairResult::Judged) {
                        r.how = PairResult::SharedAtRecovery;
                        shared_->shared_at_recovery.fetch_add(1);
                        shared_->pairs_done.fetch_add(1);
                    }
                    shared_->pair[first_][k] = r;
                }
                info.seconds = uint32_t(count);
                _exit(0);
            }
            if (claimed) recovery_entry_ = entry;
        }
        recovery_ = true;
        frame_in_cycle_ = 0;
        block_in_cycle_ = 0;
        bridge_requests_ = 0;
        if (plan_.others) BranchOthers();
    }

    // The second faults other than cuts, each from the recovery cycle's start.
    void BranchOthers() {
        for (const OtherSecond& other : OtherSeconds(plan_, first_)) {
            const uint32_t index = seconds_++;
            if (index >= MaxSeconds) continue;
            PairResult& r = shared_->pair[first_][index];
            r.kind = other.kind;
            r.at = other.at;
            const bool go = chosen_.active ? chosen_.second == index : Branch();
            if (!go) {
                if (died_) Died(index);
                continue;
            }
            BecomeSecond(index);
            struck_other_page_ = sim::CallCount(sim::Call::SetLatencyTimer) + 1;  // the recovery cycle
            Arm(other);
            return;
        }
    }

    void Arm(const OtherSecond& other) {
        faults_.Arm(other, uint64_t(first_) * 131 + uint64_t(other.kind),
                    other.kind == Second::CallFailsMiddle ? shared_->clean_calls[other.at] : 0, *op_);
    }

    void BecomeSecond(uint32_t index) {
        role_ = Role::Second;
        second_ = index;
    }

    bool SecondStruck() const {
        const PairResult& r = shared_->pair[first_][second_];
        return r.kind == Second::Cut ? strikes_ >= 2 : faults_.Struck(r.kind);
    }
    uint32_t SecondPage() const {
        const PairResult& r = shared_->pair[first_][second_];
        return r.kind == Second::Cut ? strike_page_ : struck_other_page_;
    }

    // The cycle after the second fault's: from here the bench is clean.
    void AfterSecond() {
        after_second_ = true;
        faults_.EndCycle();
        if (!SecondStruck()) NotACase();
        sim::SetTimeLimitMs(sim::NowUs() / 1000 + LimitMs);
        Bytes copy;
        if (chosen_.active || !SaveCopy(copy)) return;
        bool claimed = false;
        Store::Entry* entry = store_->FindOrClaim(copy, claimed);
        if (entry == nullptr) return;
        if (claimed) {
            after_second_entry_ = entry;
            return;
        }
        End shared_end;
        if (plan_.verify_sharing) {
            // Played all the same, and compared at the end; a copy still being
            // played by its owner is not waited for.
            if (entry->state.load(std::memory_order_acquire) != Store::Complete) return;
            std::memcpy(&shared_end, store_->Payload(entry), sizeof shared_end);
            verify_end_ = shared_end;
            verify_ = true;
            return;
        }
        if (!store_->Await(entry)) return;
        std::memcpy(&shared_end, store_->Payload(entry), sizeof shared_end);
        Judged(shared_end, PairResult::SharedAfterSecond);
    }

    // The saved copy: the world, the program and the operator, all at rest.
    bool SaveCopy(Bytes& copy) {
        if (!faults_.AtRest()) return false;
        if (!sim::AppendWorldState(copy, 1)) return false;  // the operator's next look is the one event
        AppendProgramState(copy);
        op_->AppendState(copy);
        return true;
    }

    End EndNow(bool returned) const {
        const Operator::Seen& seen = op_->seen();
        End e;
        e.returned = returned;
        e.settled = seen.settled;
        e.done_units = uint8_t(seen.done_units);
        e.done_unverified = seen.wrong_done || seen.looked_single;
        // A cut fails the cycle it strikes; the other second faults may cost their
        // cycle or not (a failed attempt is retried within it).
        const bool second_cut = role_ == Role::Second && shared_->pair[first_][second_].kind == Second::Cut;
        const uint32_t last_struck = second_cut ? SecondPage() : strike_page_;
        e.done_in_struck_cycle = seen.done_page != 0 && seen.done_page <= last_struck;
        e.unit_verified = UnitVerified(unit_);
        return e;
    }

    void Finish(bool returned) {
        if (role_ == Role::First) {
            FirstInfo& info = shared_->first[first_];
            if (!recovery_) info.state = strikes_ > 0 ? FirstInfo::WrongFirst : FirstInfo::NotACase;
            info.seconds = seconds_;
            if (recovery_entry_ != nullptr)
                store_->Publish(recovery_entry_, &shared_->pair[first_][0], seconds_ * sizeof(PairResult));
            if (chosen_.active) Report(EndNow(returned), "the first fault alone");
            std::fflush(nullptr);
            _exit(0);
        }
        // A second fault's copy.
        if (!SecondStruck()) NotACase();
        const End e = EndNow(returned);
        if (after_second_entry_ != nullptr) store_->Publish(after_second_entry_, &e, sizeof e);
        if (verify_ && !(verify_end_ == e)) {
            shared_->pair[first_][second_].mismatch = 1;
            shared_->mismatches.fetch_add(1);
        }
        if (chosen_.active) Report(e, "the pair");
        Judged(e, verify_ ? PairResult::SharedAfterSecond : PairResult::Played);
    }

    [[noreturn]] void Judged(const End& e, uint8_t how) {
        PairResult& r = shared_->pair[first_][second_];
        r.end = e;
        r.how = decltype(r.how)(how);
        r.state = PairResult::Judged;
        (how == PairResult::Played ? shared_->played : shared_->shared_after_second).fetch_add(1);
        shared_->pairs_done.fetch_add(1);
        std::fflush(nullptr);
        _exit(0);
    }

    [[noreturn]] void NotACase() {
        if (role_ == Role::Second)
            shared_->pair[first_][second_].state = PairResult::NotACase;
        else if (role_ == Role::First)
            shared_->first[first_].state = FirstInfo::NotACase;
        if (chosen_.active) std::printf("the fault planned never struck: not a case of the campaign\n");
        std::fflush(nullptr);
        _exit(0);
    }

    void Died(uint32_t index) {
        shared_->pair[first_][index].state = PairResult::Died;
        died_ = false;
    }

    void Report(const End& e, const char* what) const { PrintEnd(e, Describe(op_->seen()), what); }

    static bool IsProbe(const Bytes& bytes) {
        return bytes.size() == sizeof design::Probe && std::memcmp(bytes.data(), design::Probe, bytes.size()) == 0;
    }

    const Plan plan_;
    Shared* shared_;
    Store* store_;
    const Chosen chosen_;
    std::function<void()> restart_;
    Unit unit_;
    Bytes direct_closing_;
    std::unique_ptr<Operator> op_;

    Role role_ = Role::Clean;
    uint32_t first_ = 0, second_ = 0;
    uint32_t frame_in_cycle_ = 0, block_in_cycle_ = 0, seconds_ = 0;
    int target_ = -1;
    bool closed_ = false, recovery_ = false, after_second_ = false, died_ = false;
    uint32_t strikes_ = 0, strike_page_ = 0, struck_other_page_ = 0;
    Store::Entry* recovery_entry_ = nullptr;
    Store::Entry* after_second_entry_ = nullptr;
    bool verify_ = false;
    End verify_end_;
    uint32_t bridge_requests_ = 0;
    CycleFaults faults_;  // the second faults but the cuts
};

}  // namespace

void RunPlayer(const Plan& plan, Shared* shared, faults_test::Store* store, Chosen chosen, const PlayerHooks& hooks) {
    Player player(plan, shared, store, chosen);
    player.on_byte = hooks.on_byte;
    player.on_write = hooks.on_write;
    player.Run(hooks.restart);
}

}  // namespace faults_pairs
