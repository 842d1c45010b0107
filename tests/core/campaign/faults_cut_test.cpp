// Cuts at every frame of a programming pass: the device loses its power, or the
// adapter is pulled out, once before the device has the frame and once after it
// has carried it out, while its reply is on the way; in the pass of a device
// alone, in the bridge pass, and in the direct pass of a bridged unit, and the
// two passes of a bridged unit once more on a line without echo. The cycle must
// not end done; once the operator has plugged everything back, a later cycle must
// be done with every device of the unit verified. Each pass is played once,
// cleanly, and each cut's run goes on from a copy of that play forked at its
// frame; from the start of the cycle after the cut, the runs that reach the same
// state (the same key, states_key.h) share one play of what follows.
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "copy_store.h"
#include "design_numbers.h"
#include "faults_fixture.h"
#include "pairs_plan.h"
#include "states_key.h"

namespace {

using namespace faults_test;

enum class Cut { DevicePower, Adapter };
enum class Moment {
    FrameWritten,  // the program has just written the frame: the device never gets it whole
    InReply,       // the device carried the frame out; the cut falls on its reply's first byte
};

struct Pass {
    const char* name;
    bool bridged_unit;  // a device with another behind its bridge
    bool behind;        // the pass programs the device behind the bridge
    bool echo;          // the line echoes the program's bytes
};

// In the direct pass of a bridged unit the device on the line loses its power,
// and the device behind it goes with it.
constexpr Pass Passes[] = {{"direct pass", false, false, true},
                           {"bridge pass", true, true, true},
                           {"direct pass of a bridged unit", true, false, true},
                           {"bridge pass, line without echo", true, true, false},
                           {"direct pass of a bridged unit, line without echo", true, false, false}};
constexpr uint64_t RunLimitMs = 240000;

class FaultsCut : public FaultsTest {
protected:
    struct Case {
        const Pass* pass;
        Moment moment;
        size_t frame;  // index in the pass
    };
    struct Record {
        Outcome outcome;
        bool struck;  // the cut came
        bool shared;  // its recovery was taken from another run that reached the same state
        Operator::Seen seen;
    };

    // What a run met from the start of the cycle after its cut on: what the runs
    // that reach the same state there (the same key, states_key.h) share.
    struct Rest {
        uint8_t returned = 0;
        Operator::Seen before, after;  // what the operator had seen there, and at the end
        UnitEnd unit;                  // what the unit held at the end
        uint8_t untouched_behind = 0;  // the device on the line verified, the one behind as it was made
        uint32_t starts_behind = 0;    // sessions started on the device behind within it
    };

    static size_t IndexOf(size_t pass, Moment moment, size_t frame) {
        return (pass * 2 + (moment == Moment::InReply ? 1 : 0)) * PassFrameCount + frame;
    }

    // The runs of one pass, both moments at every frame: one clean play of the
    // unit that forks a copy at each frame of the pass for each moment, in which
    // the cut strikes. At the start of the cycle after the cut a copy looks its
    // state up among those the runs reached before: where one was played to its
    // end, it takes that end instead of playing it again.
    void LeadPass(size_t p, Cut cut, Branches<Record>& branches, Store& store) {
        const Pass& pass = Passes[p];
        Restart();
        sim::SetEcho(pass.echo);
        const Unit unit = AddUnit(pass.bridged_unit);
        Connect(unit);
        sim::PlugAdapter(true);
        const int target = pass.behind ? unit.behind : unit.direct;
        const std::vector<Bytes>& frames = pass.behind ? bravo_frames_ : alpha_frames_;

        Operator op;
        op.Start({unit});
        struct Run {
            size_t next = 0;     // in the clean play: the index of the pass's next frame not written yet
            bool copy = false;   // a copy, playing one case
            bool armed = false;  // the reply cut waits for the reply's first byte
            bool struck = false;
            uint32_t page = 0;   // the cycle struck, counted from 1
            bool closed = false, rest = false;
            Operator::Seen before;
            uint32_t starts_behind = 0;
            Store::Entry* owned = nullptr;  // the state of the cycle after the cut, to publish its rest
        };
        auto run = std::make_shared<Run>();
        auto strike = [run, cut, target] {
            run->struck = true;
            run->page = sim::CallCount(sim::Call::SetLatencyTimer);  // the cycle it strikes
            if (cut == Cut::DevicePower)
                sim::DisconnectDevice(target);
            else
                sim::PlugAdapter(false);
        };
        OnWrite([run, &frames, &branches, p, strike](const Bytes& written) {
            if (run->copy || run->next >= frames.size() || written != frames[run->next]) return;
            const size_t k = run->next++;
            for (Moment moment : {Moment::FrameWritten, Moment::InReply}) {
                if (!branches.Branch(IndexOf(p, moment, k))) continue;
                run->copy = true;
                if (moment == Moment::FrameWritten)
                    strike();
                else
                    run->armed = true;
                return;
            }
        });
        OnByte([run, strike](sim::Direction direction, uint8_t& value) {
            if (run->armed && direction == sim::Direction::ToProgram && value == design::ReplyStart) {
                run->armed = false;
                strike();
            }
            return true;
        });
        // The start of the cycle after the cut, as the exploration of every state
        // finds a cycle's start: the first call of the adapter's acquisition, the
        // log just cleared, after a close at a cycle's end.
        sim::OnCall([this, run, &op, &store, &branches, unit](sim::Call call) {
            if (!run->struck || run->rest) return;
            const StatusLogState log = StatusSnapshot();
            const bool log_empty = log.index == 0 && log.full == 0;
            if (call == sim::Call::Close) run->closed = !log_empty;
            if (call != sim::Call::CreateDeviceInfoList || !run->closed || !log_empty) return;
            run->rest = true;
            run->before = op.seen();
            run->starts_behind = unit.behind >= 0 ? update_test::CommandCount(unit.behind, 'S') : 0;
            // The rest has a bound of its own, armed from here, as every part of a
            // run in the two-fault campaign: a key holds no bound.
            sim::SetTimeLimitMs(0);
            Bytes key;
            fault_states::KeyParts parts;
            const bool keyed = fault_states::AppendKey(key, op, parts);
            sim::SetTimeLimitMs(sim::NowUs() / 1000 + RunLimitMs);
            if (!keyed) return;
            bool claimed = false;
            Store::Entry* entry = store.FindOrClaim(key, claimed);
            if (entry == nullptr) return;
            if (claimed) {
                run->owned = entry;
                return;
            }
            Rest rest;
            if (!branches.Idle([&] { return store.Await(entry); })) return;  // its owner gave up: play it
            std::memcpy(&rest, store.Payload(entry), sizeof rest);
            branches.Finish(Compose(*run, rest, true));
        });

        sim::ScriptBoxAnswers({HostAnswerNo});
        const WorkerEnd end = RunWorker(RunLimitMs);
        if (!run->copy) return;  // the clean play, which is no case
        if (!run->rest)
            branches.Finish(Record{Judge(end, op.seen(), {unit}, run->page), run->struck, false, op.seen()});
        Rest rest;
        rest.returned = end.returned;
        rest.before = run->before;
        rest.after = op.seen();
        rest.unit = EndOf(unit);
        rest.untouched_behind =
            unit.behind >= 0 && Verified(unit.direct) && Untouched(unit.behind, unit.behind_version);
        rest.starts_behind = unit.behind >= 0 ? update_test::CommandCount(unit.behind, 'S') - run->starts_behind : 0;
        if (run->owned != nullptr) store.Publish(run->owned, &rest, sizeof rest);
        branches.Finish(Compose(*run, rest, false));
    }

    // A run's record from what it saw up to the start of the cycle after its cut
    // and the rest that followed there (its own, or another run's from the same
    // state): the operator's counts go on from its own, and the unit is taken for
    // a single device only if no session ever started behind the bridge.
    template <typename Run>
    static Record Compose(const Run& run, const Rest& rest, bool shared) {
        Operator::Seen seen = run.before;
        const Operator::Seen &a = rest.after, &b = rest.before;
        seen.pages += a.pages - b.pages;
        if (seen.done_page == 0 && a.done_page != 0) seen.done_page = run.before.pages + (a.done_page - b.pages);
        seen.done_units += a.done_units - b.done_units;
        seen.error_lines += a.error_lines - b.error_lines;
        seen.retry_pages += a.retry_pages - b.retry_pages;
        seen.adapter_lines += a.adapter_lines - b.adapter_lines;
        seen.up_to_date_pages += a.up_to_date_pages - b.up_to_date_pages;
        seen.adapter_replugs += a.adapter_replugs - b.adapter_replugs;
        seen.settled = a.settled;
        seen.failed = seen.failed || a.failed;
        UnitEnd unit = rest.unit;
        unit.single = rest.untouched_behind && run.starts_behind + rest.starts_behind == 0;
        const bool done_unverified = (a.wrong_done || a.looked_single) && !(b.wrong_done || b.looked_single);
        if (done_unverified) (unit.single ? seen.looked_single : seen.wrong_done) = true;
        return Record{Judge(WorkerEnd{rest.returned != 0}, seen, std::vector<UnitEnd>{unit}, run.page), run.struck,
                      shared, seen};
    }

    // A cut on the closing frame's reply of the direct pass falls after the
    // device on the line, the last of its unit, took the new version: every
    // retry finds it up to date (finding 1). Behind the bridge the same cut
    // leaves a device up to date that the next cycle passes over on its way to
    // the device on the line. Every other cut is retried to done.
    static Expect Expected(const Case& c) {
        if (c.frame + 1 == PassFrameCount && c.moment == Moment::InReply && !c.pass->behind)
            return Outcome::RetriedUpToDate;
        return Outcome::RetriedThenDone;
    }

    static std::string KindOf(const char* cut_name, const Case& c) {
        return std::string(cut_name) + ", " + c.pass->name + ", " +
               (c.moment == Moment::FrameWritten ? "as the frame is written" : "in the frame's reply");
    }

    void Campaign(Cut cut, const char* cut_name) {
        ASSERT_EQ(alpha_frames_.size(), PassFrameCount);
        ASSERT_EQ(bravo_frames_.size(), PassFrameCount);
        std::vector<Case> cases;
        for (const Pass& pass : Passes)
            for (Moment moment : {Moment::FrameWritten, Moment::InReply})
                for (size_t k = 0; k < PassFrameCount; ++k) cases.push_back({&pass, moment, k});
        ASSERT_EQ(IndexOf(1, Moment::FrameWritten, 0), 2 * PassFrameCount);

        Store store;
        ASSERT_TRUE(store.Open());
        Branches<Record> branches(cases.size(), faults_pairs::CoresGiven());
        ASSERT_TRUE(branches.Ready());
        const auto records = branches.Run(std::size(Passes), [&](size_t p) { LeadPass(p, cut, branches, store); });
        store.Close();
        size_t shared = 0;
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            const std::string kind = KindOf(cut_name, c);
            SCOPED_TRACE(kind + ", frame " + std::to_string(c.frame));
            ASSERT_TRUE(records[i].first) << "the run's process died";
            const Record& r = records[i].second;
            shared += r.shared;
            EXPECT_TRUE(r.struck) << "the cut never came";
            const Expect expected = Expected(c);
            Count(Section::Cuts, kind, r.outcome, expected);
            EXPECT_TRUE(expected.Allows(r.outcome))
                << OutcomeName(r.outcome) << ", stated: " << expected.Name() << "; " << Describe(r.seen)
                << (r.shared ? " (its recovery taken from a run that reached the same state)" : "");
        }
        std::printf("%zu of %zu runs took their recovery from a run that reached the same state\n", shared,
                    cases.size());
    }

    static constexpr size_t PassFrameCount = 228;
    const std::vector<Bytes> alpha_frames_ = PassFrames(AlphaSlot);
    const std::vector<Bytes> bravo_frames_ = PassFrames(BravoSlot);
};

TEST_F(FaultsCut, DevicePowerLossAtEveryFrame) { Campaign(Cut::DevicePower, "Device power lost"); }

TEST_F(FaultsCut, AdapterPulledAtEveryFrame) { Campaign(Cut::Adapter, "Adapter pulled out"); }

}  // namespace
