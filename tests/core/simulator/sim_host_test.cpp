// The simulator's side of the host seam: ticks, sleeps, the time limit, message
// boxes, posted commands, COM port touches and repaint requests.
#include <thread>

#include <gtest/gtest.h>

#include "host/host.h"
#include "sim/sim.h"

class SimHost : public ::testing::Test {
protected:
    void SetUp() override { sim::Reset(); }
    void TearDown() override { sim::Reset(); }
};

TEST_F(SimHost, TickCountFollowsTheVirtualClockAcrossTheWrap) {
    EXPECT_EQ(HostTickCount(), sim::StartTickMs);
    HostSleep(25);
    EXPECT_EQ(HostTickCount(), sim::StartTickMs + 25);
    EXPECT_EQ(sim::NowUs(), 25000u);

    sim::Reset();
    sim::SetTickBase(0xFFFFFFF0u);
    const uint32_t before = HostTickCount();
    HostSleep(40);
    const uint32_t after = HostTickCount();
    EXPECT_EQ(after, 0x18u);
    EXPECT_EQ(after - before, 40u);  // unsigned difference across the wrap
}

TEST_F(SimHost, SleepsPlayTheTimelineAndAreCounted) {
    std::vector<uint64_t> ran;
    sim::At(30000, [&] { ran.push_back(sim::NowUs()); });
    sim::At(10000, [&] { ran.push_back(sim::NowUs()); });
    sim::At(10000, [&] { ran.push_back(sim::NowUs() + 1); });  // same instant: in the order added
    HostSleep(20);
    EXPECT_EQ(ran, (std::vector<uint64_t>{10000, 10001}));
    HostSleep(20);
    EXPECT_EQ(ran, (std::vector<uint64_t>{10000, 10001, 30000}));
    EXPECT_EQ(sim::SleptMs(), 40u);
}

TEST_F(SimHost, TimeLimitEndsAnEndlessWait) {
    sim::SetTimeLimitMs(1000);
    uint32_t sleeps = 0;
    EXPECT_THROW(
        for (;;) {
            HostSleep(100);
            ++sleeps;
        },
        sim::TimeLimitReached);
    EXPECT_EQ(sleeps, 9u);
    EXPECT_EQ(sim::NowUs(), 1000000u);
}

TEST_F(SimHost, MessageBoxesAnswerFromTheScriptThenByStyle) {
    sim::ScriptBoxAnswers({HostAnswerYes});
    HostSleep(7);
    EXPECT_EQ(HostMessageBox(nullptr, "Update another device?", "TAMLIN", HostBoxYesNo | HostBoxIconQuestion),
              HostAnswerYes);
    EXPECT_EQ(HostMessageBox(nullptr, "Again?", "TAMLIN", HostBoxYesNo), HostAnswerNo);
    EXPECT_EQ(HostMessageBox(nullptr, "Unsupported device", "TAMLIN", HostBoxOk | HostBoxIconError), HostAnswerOk);
    const std::vector<sim::BoxRecord>& boxes = sim::Boxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, "Update another device?");
    EXPECT_EQ(boxes[0].caption, "TAMLIN");
    EXPECT_EQ(boxes[0].style, HostBoxYesNo | HostBoxIconQuestion);
    EXPECT_EQ(boxes[0].at_us, 7000u);
    EXPECT_EQ(boxes[1].answer, HostAnswerNo);
    EXPECT_EQ(boxes[2].answer, HostAnswerOk);
}

TEST_F(SimHost, CommandsComPortsAndRepaintsAreRecorded) {
    HostPostCommand(nullptr, 105);
    EXPECT_EQ(sim::PostedCommands(), (std::vector<unsigned>{105}));
    EXPECT_FALSE(HostTouchComPort("\\\\.\\COM3"));
    ASSERT_EQ(sim::ComPortTouches().size(), 1u);
    EXPECT_EQ(sim::ComPortTouches()[0], "\\\\.\\COM3");

    auto paint = [] {
        for (int i = 0; i < 5000; ++i) HostRequestRepaint(nullptr);
    };
    std::thread gui(paint);
    paint();
    gui.join();
    EXPECT_EQ(sim::RepaintRequests(), 10000u);
    sim::Reset();
    EXPECT_EQ(sim::RepaintRequests(), 0u);
    EXPECT_TRUE(sim::PostedCommands().empty());
}
