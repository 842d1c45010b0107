// What the fault campaign found that the design keeps as it is, each in its
// smallest form: a lost activation reply, and the echo setting that one lost
// identity reply leaves for the rest of the cycle. These tests pin the designed
// behaviour (docs/reliability.md describes each case): they are to fail, and to
// be rewritten, once the design changes.
#include <algorithm>
#include <string>
#include <vector>

#include "design_numbers.h"
#include "faults_fixture.h"
#include "tests/core/messages.h"

namespace {

using namespace faults_test;
using update_test::LogRecorder;
using update_test::Rows;

constexpr uint64_t RunLimitMs = 240000;

class FaultsFindings : public FaultsTest {
protected:
    // The worker with the operator until it returns or the run settles.
    WorkerEnd RunWithOperator(const std::vector<Unit>& units, Operator& op) {
        op.Start(units);
        sim::ScriptBoxAnswers(std::vector<int>(units.size() - 1, HostAnswerYes));
        return RunWorker(RunLimitMs);
    }
    static bool PageHas(const LogRecorder::Page& page, const Rows& steps) {
        const Rows seen = LogRecorder::Steps(page);
        size_t k = 0;
        for (const std::string& line : seen)
            if (k < steps.size() && line == steps[k]) ++k;
        return k == steps.size();
    }
};

// Finding 1. The device carried out the closing frame and took the new version,
// but its reply never came through (here: its power is lost at the reply's first
// byte). The cycle fails, as it must; every retry then finds the device up to
// date, and the design takes that as a failure: "Device is up to date", "Update
// error. Try again please.", never "Update done o.k.", for a device that is
// updated and verified.
TEST_F(FaultsFindings, ActivationReplyLostMakesEveryRetryReportUpToDateAsAnError) {
    LogRecorder log;
    log.Start();
    const Unit unit = AddUnit(false);
    Connect(unit);
    sim::PlugAdapter(true);
    const Bytes closing = PassFrames(AlphaSlot).back();
    auto armed = std::make_shared<int>(0);  // 1: at the next reply, 2: done
    OnWrite([armed, closing](const Bytes& written) {
        if (written == closing && *armed == 0) *armed = 1;
    });
    OnByte([armed, unit](sim::Direction direction, uint8_t& value) {
        if (*armed == 1 && direction == sim::Direction::ToProgram && value == design::ReplyStart) {
            *armed = 2;
            sim::DisconnectDevice(unit.direct);
        }
        return true;
    });
    Operator op;
    const WorkerEnd end = RunWithOperator({unit}, op);
    log.Sample();

    EXPECT_FALSE(end.returned);
    EXPECT_TRUE(op.seen().settled);
    EXPECT_EQ(op.seen().done_units, 0u);
    EXPECT_TRUE(sim::Boxes().empty()) << "never asked about another device";
    EXPECT_TRUE(Verified(unit.direct)) << "yet the device holds the new version and application";
    EXPECT_EQ(sim::Device(unit.direct).stats.activations, 1u);
    ASSERT_GE(log.Pages().size(), 2u);
    EXPECT_TRUE(PageHas(log.Pages()[1], {msg::Chosen("NorvikAlpha", 0x0107), msg::UpToDate,
                                         msg::UpdateError}));
}

// Finding 4 (not a wrong end, a lost cycle). One identity reply lost before the
// direct pass makes the query's second attempt run without awaiting the echo,
// and that setting stays for the whole pass: the echo of the first frame that
// holds a 0xAC or 0xAD byte is then taken for the start of a reply, so that frame
// fails five times on a clean line and the cycle ends "Update error. Try again
// please."; the retry is done.
TEST_F(FaultsFindings, OneLostIdentityReplyMakesTheFollowingPassFail) {
    const Unit unit = AddUnit(false);
    Connect(unit);
    sim::PlugAdapter(true);
    const Bytes identity = update_test::StoredFrame(IdentityRequest);
    auto identities = std::make_shared<int>(0);
    OnWrite([identities, identity, unit](const Bytes& written) {
        // The second identity request of the first cycle: the one after the
        // break that opens the direct pass.
        if (written == identity && ++*identities == 2) sim::RefuseCommand(unit.direct, 'I', 0, 0, 1);
    });
    const std::vector<Bytes> frames = PassFrames(AlphaSlot);
    size_t first_with_start_bytes = 0;
    while (first_with_start_bytes < frames.size()) {
        const Bytes& f = frames[first_with_start_bytes];
        if (std::find(f.begin(), f.end(), uint8_t(design::ReplyStart)) != f.end() ||
            std::find(f.begin(), f.end(), uint8_t(design::ShortAnswer[0])) != f.end())
            break;
        ++first_with_start_bytes;
    }
    ASSERT_LT(first_with_start_bytes, frames.size());
    const Bytes failing = frames[first_with_start_bytes];
    auto writes_of_failing = std::make_shared<int>(0);
    auto in_first_cycle = std::make_shared<bool>(true);
    OnWrite([=](const Bytes& written) {
        if (sim::CallCount(sim::Call::SetLatencyTimer) > 1) *in_first_cycle = false;
        if (*in_first_cycle && written == failing) ++*writes_of_failing;
    });
    Operator op;
    const WorkerEnd end = RunWithOperator({unit}, op);

    EXPECT_TRUE(end.returned);
    EXPECT_EQ(op.seen().error_lines, 1u);
    EXPECT_EQ(op.seen().done_page, 2u) << "done on the retry";
    EXPECT_EQ(*writes_of_failing, 5) << "frame " << first_with_start_bytes << " failed five times";
    EXPECT_TRUE(Verified(unit.direct));
}

}  // namespace
