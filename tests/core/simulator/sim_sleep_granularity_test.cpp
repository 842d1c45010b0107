// The simulator's sleep granularity: host sleeps that end on scheduler ticks, as
// Windows sleeps at its default timer resolution, for the benchmarks.
#include <gtest/gtest.h>

#include "host/host.h"
#include "sim/sim.h"

class SimSleepGranularity : public ::testing::Test {
protected:
    void SetUp() override { sim::Reset(); }
    void TearDown() override {
        sim::SetSleepGranularityUs(0);
        sim::Reset();
    }
};

TEST_F(SimSleepGranularity, SleepsEndOnTickBoundariesCountedFromTheLastOne) {
    struct Case {
        uint32_t tick_us;
        uint32_t start_ms;  // where the clock stands when the sleep begins
        uint32_t sleep_ms;
        uint64_t end_us;
    };
    const Case cases[] = {
        {0, 0, 1, 1000},           // exact: the default
        {0, 3, 20, 23000},
        {15625, 0, 1, 15625},      // on a boundary: a whole tick for the shortest sleep
        {15625, 0, 15, 15625},
        {15625, 0, 16, 31250},     // just above one tick: two
        {15625, 0, 20, 31250},
        {15625, 5, 1, 15625},      // between boundaries: the rest of the current tick
        {15625, 15, 20, 31250},    // ends before ms have passed, as Windows may
        {15625, 47, 6, 62500},
        {4000, 2, 200, 200000},
    };
    for (const Case& c : cases) {
        sim::Reset();
        sim::SetSleepGranularityUs(c.tick_us);
        sim::RunFor(c.start_ms);  // the test's own clock: exact whatever the granularity
        ASSERT_EQ(sim::NowUs(), uint64_t(c.start_ms) * 1000);
        HostSleep(c.sleep_ms);
        EXPECT_EQ(sim::NowUs(), c.end_us)
            << "tick " << c.tick_us << " us, from " << c.start_ms << " ms, sleep " << c.sleep_ms << " ms";
    }
}

TEST_F(SimSleepGranularity, TickCountStaysExactAndResetKeepsTheSetting) {
    sim::SetSleepGranularityUs(15625);
    HostSleep(1);
    EXPECT_EQ(sim::NowUs(), 15625u);
    EXPECT_EQ(HostTickCount(), sim::StartTickMs + 15);  // whole milliseconds of the exact clock
    HostSleep(1);
    EXPECT_EQ(HostTickCount(), sim::StartTickMs + 31);

    sim::Reset();
    HostSleep(1);
    EXPECT_EQ(sim::NowUs(), 15625u);  // still in ticks after a Reset
    sim::SetSleepGranularityUs(0);
    HostSleep(1);
    EXPECT_EQ(sim::NowUs(), 16625u);
}
