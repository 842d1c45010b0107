// The exploration's player, as states_player.h says how it takes a state.
#include "states_player.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bench_operator.h"
#include "cycle_faults.h"
#include "faults_fixture.h"
#include "states_judge.h"
#include "states_key.h"

namespace fault_states {

using namespace faults_test;
using faults_pairs::CycleFaults;
using faults_pairs::PlayerHooks;

namespace {

uint64_t Fnv(const uint8_t* bytes, size_t size) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h;
}

// A state's key and where its parts lie in it.
struct Copy {
    Bytes bytes;
    KeyParts parts;
};

class Explorer {
public:
    enum class Mode { Explore, Replay };

    Explorer(const Plan& plan, Shared* shared, NodeRecord* nodes, Store* store, Taking taking, Mode mode)
        : plan_(plan), shared_(shared), nodes_(nodes), store_(store), taking_(std::move(taking)), mode_(mode),
          others_(OtherFaults(plan.bridged)), taking_every_edge_(taking_.every_edge) {}

    [[noreturn]] void Run(const PlayerHooks& hooks) {
        hooks.restart();
        unit_ = AddUnit(plan_.bridged);
        Connect(unit_);
        sim::PlugAdapter(true);
        op_ = std::make_unique<Operator>();
        op_->Start({unit_});
        // Settling is shown by the graph (a clean cycle back to a state met
        // before), never assumed from a count of cycles.
        op_->NeverSettle();
        hooks.on_write([this](const Bytes& written) { OnWrite(written); });
        hooks.on_byte([this](sim::Direction direction, uint8_t& value) { return OnByte(direction, value); });
        sim::OnCall([this](sim::Call call) { OnCall(call); });
        sim::ScriptBoxAnswers({HostAnswerNo});
        sim::SetTimeLimitMs(plan_.cycle_bound_ms);
        bool returned = false;
        try {
            UpdateWorker(reinterpret_cast<void*>(1));
            returned = true;
        } catch (const sim::TimeLimitReached&) {
        }
        RunEnded(returned);
    }

private:
    // Replaying: on the way to the state taken (in a replay, all along). Taking:
    // at the state and after it, the clean cycle, forking the faults' copies.
    // Edge: a copy that plays one fault's cycle.
    enum class Role { Replaying, Taking, Edge };

    // --- Cycles' starts ---------------------------------------------------------

    // A cycle's start, as the two-fault engine finds it: the first call of the
    // adapter's acquisition, with the log just cleared, after a close at a cycle's
    // end (the run's start counts as one). The worker holds nothing but the
    // process-wide state there.
    void OnCall(sim::Call call) {
        const StatusLogState log = StatusSnapshot();
        const bool log_empty = log.index == 0 && log.full == 0;
        if (call == sim::Call::Close) {
            closed_ = !log_empty;
            return;
        }
        if (call != sim::Call::CreateDeviceInfoList || !closed_ || !log_empty) return;
        closed_ = false;
        const bool struck = Struck();
        EndCycleFaults();
        if (role_ == Role::Replaying) {
            AtPathState(struck);
            return;
        }
        EndEdge(struck);
    }

    // A state on the path, or after it in a replay.
    void AtPathState(bool struck) {
        const bool up_to_date = CycleUpToDate();
        if (step_ > 0 && mode_ == Mode::Replay) {
            for (Verdict verdict : JudgeCycle()) Record(verdict);
            Tell(struck, "its cycle ended at the next cycle's start");
        }
        Copy copy;
        const bool saved = TakeKey(copy);
        node_hash_ = KeyHash(copy, saved);
        depth_ = uint16_t(step_);
        if (mode_ == Mode::Explore) node_ = Meet(copy, saved);
        if (step_ < taking_.path.size()) {
            BeginCycle(taking_.path[step_++]);
            return;
        }
        if (mode_ == Mode::Replay) {
            if (step_ > taking_.path.size()) clean_starts_.back().up_to_date = up_to_date;
            CleanCyclesCameBack(saved);
            if (step_++ >= taking_.path.size() + plan_.clean_cycles_bound) {
                std::printf("no end within %u clean cycles: unfinishable\n", plan_.clean_cycles_bound);
                Record(Verdict::Unfinishable);
                Exit();
            }
            clean_starts_.push_back({node_hash_, saved, false});
            BeginCycle(CleanEdge);
            return;
        }
        ++step_;
        role_ = Role::Taking;
        TakeEdges();
    }

    // A replay's clean cycles that came back to the state of an earlier one of
    // them: settled when every cycle since failed after "Device is up to date"
    // with every device verified, and wrong otherwise. Ends the process then.
    void CleanCyclesCameBack(bool saved) {
        if (!saved) return;
        for (size_t k = 0; k < clean_starts_.size(); ++k) {
            if (!clean_starts_[k].saved || clean_starts_[k].hash != node_hash_) continue;
            bool up_to_date = true;
            for (size_t j = k; j < clean_starts_.size(); ++j) up_to_date = up_to_date && clean_starts_[j].up_to_date;
            const bool settled = up_to_date && UnitVerified(unit_);
            std::printf("the clean cycles came back to the state at the start of cycle %zu: %s\n",
                        taking_.path.size() + k + 1,
                        settled ? "settled, every retry up to date, every device verified"
                                : "WRONG: a loop that does not say up to date with every device verified");
            shared_->replay_end = settled ? EndsSettled : EndsWrong;
            if (!settled) Record(Verdict::Unfinishable);
            Exit();
        }
    }

    // The state's key, the bound on virtual time armed afresh from now (it bounds
    // one cycle, and is no part of the key), and in the poison mode every field
    // the key drops overwritten. False when the state has no key.
    bool TakeKey(Copy& copy) {
        sim::SetTimeLimitMs(0);
        const bool saved = faults_.AtRest() && AppendKey(copy.bytes, *op_, copy.parts);
        if (plan_.poison) PoisonDropped(unit_, *op_);
        sim::SetTimeLimitMs(sim::NowUs() / 1000 + plan_.cycle_bound_ms);
        return saved;
    }

    // Whether the cycle just played failed after "Device is up to date".
    bool CycleUpToDate() const { return op_ && op_->seen().up_to_date_pages > up_to_date_at_start_; }

    // What tells the state reached now apart, and seeds a noisy cycle from it:
    // its key, or for a state without one the state it was reached from and the edge.
    uint64_t KeyHash(const Copy& copy, bool saved) const {
        return saved ? Fnv(copy.bytes.data(), copy.bytes.size())
                     : (node_hash_ ^ (uint64_t(edge_) + 0x9E3779B97F4A7C15ull)) * 0x100000001b3ull;
    }

    // The state met now on the path: the one its chain names, or the first state,
    // which the first process to take it makes.
    uint32_t Meet(const Copy& copy, bool saved) {
        const bool first = step_ == 0 && shared_->nodes.load() == 0;
        if (!first && step_ >= taking_.chain.size()) Fail(taking_.node, CleanEdge, Verdict::ReplayDiverged);
        const uint32_t expected = first ? 0 : taking_.chain[step_];
        if (!saved) {
            if (first) return NewNode(nullptr, copy, NoNode, CleanEdge, 0, node_hash_);
            if (!nodes_[expected].unsaved) Fail(taking_.node, CleanEdge, Verdict::ReplayDiverged);
            return expected;
        }
        bool claimed = false;
        Store::Entry* entry = store_->FindOrClaim(copy.bytes, claimed);
        if (entry == nullptr) Fail(taking_.node, CleanEdge, Verdict::NotSaved);
        if (claimed && first) return NewNode(entry, copy, NoNode, CleanEdge, 0, node_hash_);
        uint32_t id = NoNode;
        if (claimed) {
            store_->Publish(entry, &id, sizeof id);
        } else if (store_->Await(entry)) {
            std::memcpy(&id, store_->Payload(entry), sizeof id);
        }
        if (id != expected) Fail(taking_.node, CleanEdge, Verdict::ReplayDiverged);
        return id;
    }

    // Every edge of the state: a copy for each fault other than a cut here, one
    // for each cut at each frame as the clean cycle writes it, which is this
    // process's own edge.
    void TakeEdges() {
        nodes_[node_].every_edge = taking_every_edge_;
        nodes_[node_].taken = 1;
        shared_->expanded.fetch_add(1);
        if (taking_every_edge_) {
            for (size_t k = 0; k < others_.size(); ++k) {
                if (!Branch(Edge(1 + k))) continue;
                role_ = Role::Edge;
                BeginCycle(Edge(1 + k));
                return;
            }
        }
        BeginCycle(CleanEdge);
    }

    // --- A cycle's fault --------------------------------------------------------

    void BeginCycle(Edge edge) {
        edge_ = edge;
        frame_in_cycle_ = 0;
        block_in_cycle_ = 0;
        cut_command_ = 0;
        bridge_requests_ = 0;
        strikes_ = 0;
        verdicts_ = 0;
        faults_ = CycleFaults();
        done_units_at_start_ = op_->seen().done_units;
        up_to_date_at_start_ = op_->seen().up_to_date_pages;
        wrong_at_start_ = op_->seen().wrong_done || op_->seen().looked_single;
        if (edge != CleanEdge && !IsCut(edge)) {
            const OtherSecond& other = others_[edge - 1];
            faults_.Arm(other, node_hash_ * 131 + uint64_t(other.kind),
                        other.kind == Second::CallFailsMiddle ? shared_->clean_calls[other.at] : 0, *op_);
        }
    }

    // Whether the cycle's fault struck (the clean cycle's always counts).
    bool Struck() const {
        if (edge_ == CleanEdge) return true;
        if (IsCut(edge_)) return strikes_ > 0;
        return faults_.Struck(others_[edge_ - 1].kind);
    }

    // The cycle is over: nothing of its fault goes on into the next.
    void EndCycleFaults() {
        faults_.EndCycle();
        if (op_) op_->OnFailure(nullptr);
    }

    void OnWrite(const Bytes& written) {
        if (faults_.ReplyCutArmed()) {
            // The next write came before the frame's reply: no reply to cut.
            faults_.DisarmReplyCut();
            NotACase();
        }
        if (IsProbe(written)) return;
        // The cycle's first bridge request: its reply, the R2, comes next.
        if (written.size() > 2 && written[2] == 'B' && ++bridge_requests_ == 1) faults_.OnBridgeRequest();
        const uint32_t frame = frame_in_cycle_++;
        if (role_ == Role::Taking && edge_ == CleanEdge) {
            if (!taking_every_edge_ || frame >= MaxCutFrames) return;
            nodes_[node_].frames = uint16_t(frame + 1);
            const bool cuts = CutsFrame(plan_, written, block_in_cycle_);
            if (written.size() > 2 && written[2] == 'W') ++block_in_cycle_;
            if (!cuts) return;
            for (Cut cut : {Cut::PowerAsWritten, Cut::AdapterInReply}) {
                if (!Branch(CutEdge(frame, cut))) continue;
                role_ = Role::Edge;
                edge_ = CutEdge(frame, cut);
                cut_command_ = written.size() > 2 ? written[2] : 0;
                Apply(cut);
                return;
            }
        } else if (IsCut(edge_) && CutFrame(edge_) == frame) {
            cut_command_ = written.size() > 2 ? written[2] : 0;
            Apply(CutOf(edge_));
        }
    }

    void Apply(Cut cut) {
        target_ = unit_.behind >= 0 && sim::Device(unit_.direct).bridging ? unit_.behind : unit_.direct;
        if (cut == Cut::PowerAsWritten)
            Strike(cut);
        else
            faults_.ArmReplyCut();
    }

    void Strike(Cut cut) {
        ++strikes_;
        strike_page_ = sim::CallCount(sim::Call::SetLatencyTimer);
        if (cut == Cut::PowerAsWritten)
            sim::DisconnectDevice(target_);
        else
            sim::PlugAdapter(false);
    }

    bool OnByte(sim::Direction direction, uint8_t& value) {
        return faults_.OnByte(direction, value, [this] { Strike(Cut::AdapterInReply); });
    }

    // --- An edge's end ----------------------------------------------------------

    // The judgements of the cycle just played that failed.
    std::vector<Verdict> JudgeCycle() const {
        std::vector<Verdict> failed;
        const Operator::Seen& seen = op_->seen();
        if (seen.done_units > done_units_at_start_) {
            if ((seen.wrong_done || seen.looked_single) && !wrong_at_start_) failed.push_back(Verdict::DoneUnverified);
            // The cycles as the operator counts them (each sets the latency timer
            // once): a cycle that a cut struck may begin again without closing the
            // adapter, within the same edge.
            if (IsCut(edge_) && strikes_ > 0 && seen.done_page != 0 && seen.done_page <= strike_page_)
                failed.push_back(Verdict::DoneInCutCycle);
        }
        return failed;
    }

    // An edge that ends at the next cycle's start: its judgement, and the state it
    // reaches, new or met before. A state without a key is one of its own.
    void EndEdge(bool struck) {
        if (!struck) NotACase();
        for (Verdict verdict : JudgeCycle()) Record(verdict);
        const bool up_to_date = CycleUpToDate();
        Copy copy;
        const bool saved = TakeKey(copy);
        const uint64_t hash = KeyHash(copy, saved);
        uint32_t id = NoNode;
        bool fresh = !saved;
        if (saved) {
            Store::Entry* entry = store_->FindOrClaim(copy.bytes, fresh);
            if (entry == nullptr) Fail(node_, edge_, Verdict::NotSaved);
            if (fresh) {
                id = NewNode(entry, copy, node_, edge_, uint16_t(depth_ + 1), hash);
            } else {
                if (!store_->Await(entry)) Fail(node_, edge_, Verdict::NotSaved);
                std::memcpy(&id, store_->Payload(entry), sizeof id);
                shared_->edges_to_known.fetch_add(1);
            }
        } else {
            id = NewNode(nullptr, copy, node_, edge_, uint16_t(depth_ + 1), hash);
            shared_->unsaved.fetch_add(1);
        }
        shared_->edges.fetch_add(1);
        if (edge_ == CleanEdge) {
            nodes_[node_].clean_next = id;
            nodes_[node_].clean_up_to_date = up_to_date;
        }
        if (depth_ == 0 && GoesThrough(plan_, edge_, cut_command_)) nodes_[id].through = 1;
        LogEdge(id);
        if (!fresh || !TakesOnlyItsCleanCycle(id)) Exit();
        // A new state that takes only its clean cycle: taken here, from where the
        // process stands, without replaying its path.
        node_hash_ = hash;
        node_ = id;
        ++depth_;
        nodes_[id].taken = 1;
        role_ = Role::Taking;
        taking_every_edge_ = false;
        TakeEdges();
    }

    void LogEdge(uint32_t to) {
        const uint64_t k = shared_->logged.fetch_add(1);
        if (k >= MaxEdges) Fail(node_, edge_, Verdict::NotSaved);
        shared_->edge_log[k] = EdgeRecord{node_, to, edge_, verdicts_};
    }

    bool TakesOnlyItsCleanCycle(uint32_t id) const {
        const NodeRecord& r = nodes_[id];
        // Which of the sample's second level take every edge is known only once
        // every edge of the first state has been played: the level decides.
        if (plan_.through_command != 0 && r.depth == 1) return false;
        return !TakesEveryEdge(plan_, r.depth, r.through) || shared_->clean_only.load() != 0;
    }

    // The run ended within the cycle: the worker returned after a done, or the
    // bound on virtual time.
    [[noreturn]] void RunEnded(bool returned) {
        if (role_ == Role::Replaying && mode_ == Mode::Explore) Fail(taking_.node, CleanEdge, Verdict::ReplayDiverged);
        const bool struck = Struck();
        if (!struck) NotACase();
        const Operator::Seen& seen = op_->seen();
        const uint32_t end = returned && seen.done_units == 1 && UnitVerified(unit_) ? EndsDone : EndsWrong;
        for (Verdict verdict : JudgeCycle()) Record(verdict);
        if (end == EndsWrong) Record(returned ? Verdict::WrongEnd : Verdict::AtTimeBound);
        if (mode_ == Mode::Replay) {
            shared_->replay_end = end;
            Tell(struck, end == EndsDone ? "the run ended: done, every device verified"
                         : returned      ? "the run ended WRONG: a device lacks its package"
                                         : "the run ended WRONG: at its bound on virtual time");
            const StatusLogState log = StatusSnapshot();
            std::printf("the log at the end (%.1f s of virtual time):\n", double(sim::NowUs()) / 1e6);
            for (const auto& line : log.lines)
                if (line[0] != '\0') std::printf("  %s\n", line);
            Exit();
        }
        shared_->ends_done.fetch_add(end == EndsDone);
        shared_->edges.fetch_add(1);
        if (edge_ == CleanEdge) nodes_[node_].clean_next = end;
        LogEdge(end);
        Exit();
    }

    uint32_t NewNode(Store::Entry* entry, const Copy& copy, uint32_t parent, Edge edge, uint16_t depth,
                     uint64_t hash) {
        uint32_t id = shared_->nodes.fetch_add(1);
        if (id >= MaxNodes) {
            id = NoNode;
            if (entry != nullptr) store_->Publish(entry, &id, sizeof id);
            Fail(parent, edge, Verdict::NotSaved);
        }
        NodeRecord& r = nodes_[id];
        r = NodeRecord{};
        r.parent = parent;
        r.edge = edge;
        r.depth = depth;
        r.command = cut_command_;
        r.key_hash = hash;
        r.verified = UnitVerified(unit_);
        const uint8_t* at = copy.bytes.data();
        const KeyParts& p = copy.parts;
        if (entry != nullptr) {
            r.clock_hash = Fnv(at, p.clock_end);
            r.world_hash = Fnv(at + p.clock_end, p.world_end - p.clock_end);
            r.program_hash = Fnv(at + p.world_end, p.program_end - p.world_end);
            r.operator_hash = Fnv(at + p.program_end, copy.bytes.size() - p.program_end);
        }
        r.unsaved = entry == nullptr;
        if (entry != nullptr) store_->Publish(entry, &id, sizeof id);
        return id;
    }

    // --- Processes --------------------------------------------------------------

    // A copy of this process, run from here; true in the copy.
    bool Branch(Edge edge) {
        if (plan_.stop_at_first_failure && shared_->violations.load() != 0) return false;
        while (Reap(false)) {
        }
        while (!children_.empty() && shared_->busy.load() >= int(plan_.workers)) Reap(true);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            children_.clear();
            return true;
        }
        if (pid < 0) return false;
        if (shared_->busy.load() >= int(plan_.workers)) {
            // Every worker is busy: this copy plays before the process goes on.
            int status = 0;
            waitpid(pid, &status, 0);
            if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) Record(node_, edge, Verdict::Died);
            return false;
        }
        shared_->busy.fetch_add(1);
        children_.push_back({pid, node_, edge});
        return false;
    }

    // One of this process's copies that has ended, waiting for one if block; false
    // when none has (or there is none).
    bool Reap(bool block) {
        if (children_.empty()) return false;
        int status = 0;
        const pid_t pid = waitpid(-1, &status, block ? 0 : WNOHANG);
        if (pid <= 0) return false;
        for (size_t k = 0; k < children_.size(); ++k) {
            if (children_[k].pid != pid) continue;
            if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
                Record(children_[k].node, children_[k].edge, Verdict::Died);
            children_.erase(children_.begin() + long(k));
            shared_->busy.fetch_sub(1);
            break;
        }
        return true;
    }

    void Record(Verdict verdict) {
        verdicts_ = uint16_t(verdicts_ | (1u << unsigned(verdict)));
        Record(node_, edge_, verdict);
    }
    void Record(uint32_t node, Edge edge, Verdict verdict) {
        const uint32_t k = shared_->violations.fetch_add(1);
        if (k < MaxViolations) shared_->violation[k] = {node, edge, verdict};
    }
    [[noreturn]] void Fail(uint32_t node, Edge edge, Verdict verdict) {
        Record(node, edge, verdict);
        Exit();
    }

    [[noreturn]] void NotACase() {
        if (mode_ == Mode::Replay) std::printf("the planned fault never struck its cycle: not a case\n");
        shared_->not_a_case.fetch_add(1);
        Exit();
    }

    // The process's end, once every copy it made has ended.
    [[noreturn]] void Exit() {
        while (!children_.empty()) Reap(true);
        std::fflush(nullptr);
        _exit(0);
    }

    // A replayed cycle: its edge, what the operator saw, and what failed.
    void Tell(bool struck, const char* end) const {
        std::printf("cycle %zu: %s%s; %s; %s\n", step_, EdgeName(plan_.bridged, edge_).c_str(),
                    struck ? "" : " (never struck)", Describe(op_->seen()).c_str(), end);
        for (Verdict verdict : JudgeCycle()) std::printf("  WRONG: %s\n", VerdictText(verdict));
    }

    static bool IsProbe(const Bytes& bytes) {
        return bytes.size() == sizeof design::Probe && std::memcmp(bytes.data(), design::Probe, bytes.size()) == 0;
    }

    const Plan plan_;
    Shared* shared_;
    NodeRecord* nodes_;
    Store* store_;
    const Taking taking_;
    const Mode mode_;
    const std::vector<OtherSecond> others_;
    bool taking_every_edge_;
    Unit unit_;
    std::unique_ptr<Operator> op_;

    Role role_ = Role::Replaying;
    size_t step_ = 0;  // cycles' starts met so far
    Edge edge_ = CleanEdge;
    uint32_t node_ = NoNode;
    uint16_t depth_ = 0;
    uint64_t node_hash_ = 0;
    bool closed_ = true;
    uint32_t frame_in_cycle_ = 0, block_in_cycle_ = 0, bridge_requests_ = 0, strikes_ = 0, strike_page_ = 0;
    uint8_t cut_command_ = 0;
    uint32_t done_units_at_start_ = 0, up_to_date_at_start_ = 0;
    bool wrong_at_start_ = false;
    uint16_t verdicts_ = 0;  // the judgements of the cycle's edge that failed
    // A replay's clean cycles after its path: each one's start, and whether it
    // failed after "Device is up to date".
    struct CleanStart {
        uint64_t hash;
        bool saved, up_to_date;
    };
    std::vector<CleanStart> clean_starts_;
    int target_ = -1;
    CycleFaults faults_;  // the cycle's fault but a power cut
    struct Child {
        pid_t pid;
        uint32_t node;  // the state it left
        Edge edge;
    };
    std::vector<Child> children_;  // copies playing side by side with this process
};

}  // namespace

void TakeState(const Plan& plan, Shared* shared, NodeRecord* nodes, Store* store, const Taking& taking,
               const PlayerHooks& hooks) {
    Explorer explorer(plan, shared, nodes, store, taking, Explorer::Mode::Explore);
    explorer.Run(hooks);
}

void ReplayPath(const Plan& plan, Shared* shared, const std::vector<Edge>& path, const PlayerHooks& hooks) {
    Taking taking;
    taking.path = path;
    Explorer explorer(plan, shared, nullptr, nullptr, taking, Explorer::Mode::Replay);
    explorer.Run(hooks);
}

void CountCleanCalls(const Plan& plan, Shared* shared, const PlayerHooks& hooks) {
    hooks.restart();
    faults_pairs::CountCleanCycle(plan.bridged, shared->clean_calls);
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace fault_states
