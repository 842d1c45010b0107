// The two-fault campaign's engine: a first fault at every frame of a unit's first
// cycle and a second one in the recovery cycle that follows (a cut at every frame
// of it, or noise, a bridge reply fault or a failing D2XX call), each pair judged
// against the outcome stated for it beforehand.
//
// How the set is played without replaying what pairs have in common. One process
// plays the unit's clean first cycle and, at every frame, forks a copy of itself
// in which the first fault strikes (the copy is the saved world, the program and
// the bench as they are then). That copy plays on to the start of the recovery
// cycle, where the worker holds nothing but the process-wide state; there it saves
// the world, the program's state and the operator's as bytes (every time taken
// from now on), and plays the recovery cycle cleanly, forking again at every frame
// for each second cut, and once at the start for each other second fault. A copy
// whose second fault has struck saves its state again at the start of the cycle
// after it, the first on the clean bench. Two saved copies that are identical
// byte for byte have one future: the pairs that reach a copy saved before take the
// outcome played from it (at the recovery cycle's start, every pair of the first
// fault; after the second fault, what the clean cycles that follow do). The saved
// copies live in memory shared by every process of the run, each chunk of 4096
// bytes once.
#pragma once

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "design_numbers.h"
#include "faults_fixture.h"
#include "tests/core/program_state.h"

namespace faults_pairs {

using namespace faults_test;

// --- The faults -----------------------------------------------------------------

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

inline const char* CutName(Cut cut) {
    return cut == Cut::PowerAsWritten ? "device power lost as the frame is written"
                                      : "adapter pulled out in the frame's reply";
}

// How a run ended, as its verdict needs it: all of it is decided by what the run
// met from its last saved copy on.
struct End {
    uint8_t returned = 0;              // the worker returned (after the last unit's No)
    uint8_t settled = 0;               // stopped: every retry said up to date
    uint8_t done_units = 0;            // "Update done o.k." cycles
    uint8_t done_unverified = 0;       // a done while a device of the unit lacked the package
    uint8_t done_in_struck_cycle = 0;  // a done in a cycle that a fault struck
    uint8_t unit_verified = 0;         // every device of the unit holds the package at the end
    bool operator==(const End& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};

// From what the design promises: a pair never ends done while a device lacks the
// package, nor in a cycle that a fault struck, and a clean bench then finishes the
// unit; or, where a device took the new version while its cycle failed, every
// retry finds the unit up to date (finding 1).
inline Outcome OutcomeOf(const End& e) {
    if (e.done_unverified || e.done_in_struck_cycle) return Outcome::Wrong;
    if (e.returned) return e.done_units == 1 && e.unit_verified ? Outcome::RetriedThenDone : Outcome::Wrong;
    return e.settled && e.unit_verified ? Outcome::RetriedUpToDate : Outcome::Wrong;
}

// What is known of a pair once its run is over.
struct PairResult {
    enum : uint8_t { NotRun, NotACase, Judged, Died } state = NotRun;
    enum : uint8_t { Played, SharedAtRecovery, SharedAfterSecond } how = Played;
    Second kind = Second::Cut;
    Cut cut = Cut::PowerAsWritten;
    uint16_t frame = 0;       // the frame of a second cut, among the recovery cycle's frames
    uint8_t at = 0;           // the byte of a damaged reply, the call of a failing call
    uint8_t lost_r6 = 0;      // a cut in the reply to the closing frame of the device on the line
    uint8_t mismatch = 0;     // a shared outcome that the pair's own play did not give
    End end;
};

struct FirstInfo {
    enum : uint8_t { NotRun, NotACase, Recovered, WrongFirst } state = NotRun;
    Cut cut = Cut::PowerAsWritten;
    uint16_t frame = 0;  // among the first cycle's frames
    uint8_t lost_r6 = 0;
    uint8_t command = 0;  // the frame's command letter
    uint32_t seconds = 0;
};

// --- The store of saved copies, in memory shared by all the run's processes ------

class Store {
public:
    static constexpr size_t ChunkBytes = 4096;
    static constexpr size_t Slots = size_t(1) << 21;  // each table's; a power of two
    static constexpr size_t ArenaBytes = size_t(3) << 30;  // reserved, used as it fills

    enum : uint32_t { Free, Pending, Complete };

    bool Open() {
        void* at = mmap(nullptr, sizeof(Header) + ArenaBytes, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (at == MAP_FAILED) return false;
        header_ = static_cast<Header*>(at);
        arena_ = reinterpret_cast<uint8_t*>(header_ + 1);
        return true;
    }

    // A saved copy's entry: found (Complete, or Pending while its owner plays it)
    // or made Pending for the caller, who then owns it. Null when the store is full.
    struct Entry {
        std::atomic<uint32_t> state;
        uint32_t chunks;
        uint64_t payload_at, payload_size;
        uint64_t ids_at;  // chunks ids, then nothing
    };
    Entry* FindOrClaim(const Bytes& copy, bool& claimed) {
        claimed = false;
        std::vector<uint64_t> ids;
        for (size_t at = 0; at < copy.size(); at += ChunkBytes) {
            const size_t size = std::min(ChunkBytes, copy.size() - at);
            const uint64_t id = Chunk(copy.data() + at, size);
            if (id == 0) return nullptr;
            ids.push_back(id);
        }
        const uint64_t hash = Hash(reinterpret_cast<const uint8_t*>(ids.data()), ids.size() * 8) | 1;
        Lock hold(header_->lock);
        for (size_t probe = 0; probe < Slots; ++probe) {
            KeySlot& slot = header_->keys[(hash + probe) & (Slots - 1)];
            if (slot.hash == 0) {
                Entry* entry = static_cast<Entry*>(Allocate(sizeof(Entry) + ids.size() * 8));
                if (entry == nullptr) return nullptr;
                new (&entry->state) std::atomic<uint32_t>(Pending);
                entry->chunks = uint32_t(ids.size());
                entry->payload_at = entry->payload_size = 0;
                std::memcpy(reinterpret_cast<uint8_t*>(entry + 1), ids.data(), ids.size() * 8);
                slot.entry_at = uint64_t(reinterpret_cast<uint8_t*>(entry) - arena_);
                slot.hash = hash;
                claimed = true;
                return entry;
            }
            if (slot.hash != hash) continue;
            Entry* entry = reinterpret_cast<Entry*>(arena_ + slot.entry_at);
            if (entry->chunks == ids.size() && std::memcmp(entry + 1, ids.data(), ids.size() * 8) == 0) return entry;
        }
        return nullptr;
    }

    // The owner's outcome for an entry it claimed.
    void Publish(Entry* entry, const void* payload, size_t size) {
        void* at = nullptr;
        {
            Lock hold(header_->lock);
            at = Allocate(size);
        }
        if (at != nullptr) {
            std::memcpy(at, payload, size);
            entry->payload_at = uint64_t(static_cast<uint8_t*>(at) - arena_);
            entry->payload_size = size;
        }
        entry->state.store(at != nullptr ? Complete : Free, std::memory_order_release);
    }

    // Waits while the entry's owner plays it; false when it gave up (or never will).
    bool Await(Entry* entry) {
        for (int waited = 0; waited < 120000; ++waited) {
            const uint32_t state = entry->state.load(std::memory_order_acquire);
            if (state == Complete) return true;
            if (state == Free) return false;
            usleep(1000);
        }
        return false;
    }
    const uint8_t* Payload(const Entry* entry) const { return arena_ + entry->payload_at; }

    uint64_t UsedBytes() const { return header_->used; }
    uint64_t Chunks() const { return header_->chunk_count; }

private:
    struct ChunkSlot {
        uint64_t hash;  // 0: free
        uint64_t at;
        uint64_t size;
    };
    struct KeySlot {
        uint64_t hash;  // 0: free
        uint64_t entry_at;
    };
    struct Header {
        std::atomic_flag lock;
        uint64_t used;
        uint64_t chunk_count;
        ChunkSlot chunks[Slots];
        KeySlot keys[Slots];
    };
    struct Lock {
        explicit Lock(std::atomic_flag& flag) : flag_(flag) {
            while (flag_.test_and_set(std::memory_order_acquire)) sched_yield();
        }
        ~Lock() { flag_.clear(std::memory_order_release); }
        std::atomic_flag& flag_;
    };

    static uint64_t Hash(const uint8_t* bytes, size_t size) {
        uint64_t h = 0xcbf29ce484222325ull;
        for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
        return h;
    }
    void* Allocate(size_t size) {
        const uint64_t at = (header_->used + 15) & ~uint64_t(15);
        if (at + size > ArenaBytes) return nullptr;
        header_->used = at + size;
        return arena_ + at;
    }
    // The id of a chunk (its slot's place plus one), storing it on first sight.
    uint64_t Chunk(const uint8_t* bytes, size_t size) {
        const uint64_t hash = Hash(bytes, size) | 1;
        Lock hold(header_->lock);
        for (size_t probe = 0; probe < Slots; ++probe) {
            const size_t place = (hash + probe) & (Slots - 1);
            ChunkSlot& slot = header_->chunks[place];
            if (slot.hash == 0) {
                void* at = Allocate(size);
                if (at == nullptr) return 0;
                std::memcpy(at, bytes, size);
                slot.at = uint64_t(static_cast<uint8_t*>(at) - arena_);
                slot.size = size;
                slot.hash = hash;
                ++header_->chunk_count;
                return place + 1;
            }
            if (slot.hash == hash && slot.size == size && std::memcmp(arena_ + slot.at, bytes, size) == 0)
                return place + 1;
        }
        return 0;
    }

    Header* header_ = nullptr;
    uint8_t* arena_ = nullptr;
};

// --- What the run's processes share ------------------------------------------------

struct Shared {
    std::atomic<uint32_t> running{0};  // copies of the first fault playing now
    std::atomic<uint64_t> pairs_done{0}, played{0}, shared_at_recovery{0}, shared_after_second{0};
    std::atomic<uint64_t> mismatches{0};
    uint32_t firsts = 0;  // frames of the first cycle
    uint32_t clean_calls[CallKinds] = {};  // each call's count over a clean cycle
    FirstInfo first[MaxFirsts];
    PairResult pair[MaxFirsts][MaxSeconds];
};

// --- The plan of a campaign --------------------------------------------------------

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

// One pair to play by itself in this process (the replay), or none.
struct Chosen {
    bool active = false;
    uint32_t first = 0;  // index among first faults: frame * variants + variant
    uint32_t second = 0;
};

inline unsigned CoresGiven() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 1;
}

// --- The player ------------------------------------------------------------------

// Plays one campaign of a unit kind: see the file's opening comment. Each process
// of the run is a copy of the one before; `role` says which kind it is.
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
        const Unit unit = AddUnit(plan_.bridged);
        Connect(unit);
        sim::PlugAdapter(true);
        Operator op;
        op.Start({unit});
        sim::ScriptBoxAnswers({HostAnswerNo});
        sim::SetTimeLimitMs(LimitMs);
        try {
            UpdateWorker(reinterpret_cast<void*>(1));
        } catch (const sim::TimeLimitReached&) {
        }
        for (uint32_t k = 0; k < CallKinds; ++k) shared_->clean_calls[k] = sim::CallCount(sim::Call(k));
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

    bool Sampled(const Bytes& frame) {
        if (!plan_.sample) return true;
        const uint8_t command = frame.size() > 2 ? frame[2] : 0;
        if (command != 'W') return true;
        return block_in_cycle_ % plan_.block_stride == plan_.block_stride / 2;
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
        if (armed_) {
            // The next write came before the frame's reply: no reply to cut.
            armed_ = false;
            NotACase();
        }
        if (IsProbe(written)) return;
        // The recovery cycle's first bridge request: its reply, the R2, comes next.
        if (written.size() > 2 && written[2] == 'B' && ++bridge_requests_ == 1 && bridge_fault_) bridge_reply_at_ = 0;
        const bool lost_r6 = written == direct_closing_;
        const bool sampled = Sampled(written);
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
            armed_ = true;
    }

    bool OnByte(sim::Direction direction, uint8_t& value) {
        if (direction != sim::Direction::ToProgram) {
            if (noise_on_ && noise_ == Second::NoiseToDevice && rng_->Chance(NoisePpm)) {
                value ^= uint8_t(1u << rng_->Below(8));
                noise_flips_++;
            }
            return true;
        }
        if (armed_ && value == design::ReplyStart) {
            armed_ = false;
            Strike(Cut::AdapterInReply);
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
        struct Other {
            Second kind;
            uint8_t at;
        };
        std::vector<Other> others = {{Second::NoiseToDevice, 0}, {Second::NoiseToProgram, 0}};
        // The sample takes one damaged byte and one failing call per first fault, in turn.
        if (plan_.bridged) {
            others.push_back({Second::BridgeReplyLost, 0});
            for (uint8_t at = 0; at < BridgeReplyBytes; ++at)
                if (!plan_.sample || at == first_ % BridgeReplyBytes) others.push_back({Second::BridgeReplyDamaged, at});
        }
        for (uint8_t call = 0; call < CallKinds; ++call) {
            if (plan_.sample && call != first_ % CallKinds) continue;
            others.push_back({Second::CallFailsFirst, call});
            if (!plan_.sample) others.push_back({Second::CallFailsMiddle, call});
        }
        for (const Other& other : others) {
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
            switch (other.kind) {
            case Second::NoiseToDevice:
            case Second::NoiseToProgram:
                noise_ = other.kind;
                noise_on_ = true;
                rng_ = std::make_unique<Random>(uint64_t(first_) * 131 + uint64_t(other.kind));
                // The noise ends at the first failure it had a part in (not at an
                // adapter that is still out at the cycle's start).
                op_->OnFailure([this] { noise_on_ = noise_on_ && noise_flips_ == 0; });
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
                failing_index_ = sim::CallCount(call) +
                                 (other.kind == Second::CallFailsMiddle ? shared_->clean_calls[other.at] / 2 : 0);
                sim::FailCall(call, failing_index_, 1);
                break;
            }
            }
            return;
        }
    }

    void BecomeSecond(uint32_t index) {
        role_ = Role::Second;
        second_ = index;
    }

    bool SecondStruck() const {
        const PairResult& r = shared_->pair[first_][second_];
        switch (r.kind) {
        case Second::Cut: return strikes_ >= 2;
        case Second::NoiseToDevice:
        case Second::NoiseToProgram: return noise_flips_ > 0;
        case Second::BridgeReplyLost:
        case Second::BridgeReplyDamaged: return bridge_fault_struck_;
        default: return sim::CallCount(sim::Call(failing_call_)) > failing_index_;
        }
    }
    uint32_t SecondPage() const {
        const PairResult& r = shared_->pair[first_][second_];
        return r.kind == Second::Cut ? strike_page_ : struck_other_page_;
    }

    // The cycle after the second fault's: from here the bench is clean.
    void AfterSecond() {
        after_second_ = true;
        noise_on_ = false;
        bridge_fault_ = false;
        bridge_reply_at_ = -1;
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
        if (armed_ || noise_on_ || bridge_fault_ || bridge_reply_at_ >= 0) return false;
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

    void Report(const End& e, const char* what) const {
        std::printf("%s: %s; %s; end: returned %d, settled %d, done %d, done unverified %d, done in a struck "
                    "cycle %d, unit verified %d\n",
                    what, OutcomeName(OutcomeOf(e)), Describe(op_->seen()).c_str(), e.returned, e.settled,
                    e.done_units, e.done_unverified, e.done_in_struck_cycle, e.unit_verified);
    }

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
    bool armed_ = false, closed_ = false, recovery_ = false, after_second_ = false, died_ = false;
    uint32_t strikes_ = 0, strike_page_ = 0, struck_other_page_ = 0;
    Store::Entry* recovery_entry_ = nullptr;
    Store::Entry* after_second_entry_ = nullptr;
    bool verify_ = false;
    End verify_end_;
    // The second faults other than cuts.
    Second noise_ = Second::Cut;
    bool noise_on_ = false;
    uint32_t noise_flips_ = 0;
    std::unique_ptr<Random> rng_;
    uint32_t bridge_requests_ = 0;
    bool bridge_fault_ = false, bridge_lost_ = false, bridge_fault_struck_ = false;
    int bridge_damaged_at_ = -1, bridge_reply_at_ = -1;
    int failing_call_ = 0;
    uint32_t failing_index_ = 0;
};

}  // namespace faults_pairs
