// The simulated library's blocking read on the real clock, as the stand-in
// FTD2XX.dll plays it under Wine: a read for bytes still on their way returns once
// they have come, and one for bytes that can never come tells its hook so at once
// and waits on. Built for Windows only: the core suite never sleeps for real.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/d2xx.h"
#include "sim/sim.h"

namespace {

// Thrown by the test's hook to end a wait that the library would keep for good.
struct WaitEnded {};

class StandinRealClock : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Reset();
        sim::UseRealClock();
        sim::PlugAdapter(true);
        uint32_t count = 0;
        ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
        ASSERT_EQ(FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
        ASSERT_EQ(FT_SetLatencyTimer(handle, 4), FT_OK);
    }
    void TearDown() override { sim::Reset(); }

    FT_HANDLE handle = nullptr;
};

}  // namespace

TEST_F(StandinRealClock, ReadWaitsForBytesOnTheirWayAndTellsOfThoseThatCanNeverCome) {
    std::vector<sim::CallWait> notices;
    sim::OnCallWait([&](const sim::CallWait& wait) {
        notices.push_back(wait);
        if (!wait.can_come) throw WaitEnded{};
    });

    // Three bytes that arrive 1 s from now: the read returns with them no
    // sooner, and tells its hook of the wait on the way (how often, on a busy
    // machine, is the machine's). Its first notice comes at its first look after
    // 100 ms of waiting: bytes there by then would leave it none, and a busy
    // machine may keep the read asleep between two looks for a while, so they
    // come a second later, not a quarter of one.
    const DWORD start = GetTickCount();
    sim::InjectToProgram(sim::NowUs() + 1000000, {1, 2, 3});
    uint8_t in[4] = {};
    uint32_t got = 0;
    ASSERT_EQ(FT_Read(handle, in, 3, &got), FT_OK);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::vector<uint8_t>(in, in + 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_GE(GetTickCount() - start, 990u);
    ASSERT_FALSE(notices.empty());
    EXPECT_TRUE(notices.front().can_come);
    EXPECT_EQ(notices.front().asked, 3u);
    EXPECT_GE(notices.front().waited_ms, 100u);

    // One more byte, which nothing can bring: told at once.
    notices.clear();
    EXPECT_THROW(FT_Read(handle, in, 1, &got), WaitEnded);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(sim::DescribeWait(notices[0]), "FT_Read asked for 1 byte with 0 queued, waited 0 ms: they can never come");
}
