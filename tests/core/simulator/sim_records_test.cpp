// The world's growing records stop at their limit, and keep everything without one.
#include <gtest/gtest.h>

#include "adapter/d2xx.h"
#include "host/host.h"
#include "sim/sim.h"

namespace {

class SimRecords : public ::testing::Test {
protected:
    void TearDown() override {
        sim::SetRecordLimit(0);
        sim::Reset();
    }
    static FT_HANDLE OpenAdapter() {
        sim::PlugAdapter(true);
        FT_HANDLE handle = nullptr;
        EXPECT_EQ(FT_OpenEx(const_cast<char*>("FT232R USB UART"), 2, &handle), FT_OK);
        return handle;
    }
    static void WriteProbes(FT_HANDLE handle, int count) {
        uint8_t probe[5] = {0x35, 0x3A, 0xF0, 0x01, 0x64};
        for (int i = 0; i < count; ++i) {
            uint32_t written = 0;
            FT_Write(handle, probe, sizeof probe, &written);
            sim::RunFor(5);
        }
    }
};

TEST_F(SimRecords, LimitCapsTheLineLogAndTheWrites) {
    sim::Reset();
    sim::SetRecordLimit(12);
    FT_HANDLE handle = OpenAdapter();
    WriteProbes(handle, 20);
    EXPECT_EQ(sim::ProgramWrites().size(), 12u);
    EXPECT_EQ(sim::LineLog().size(), 12u);
    sim::Reset();
    EXPECT_TRUE(sim::ProgramWrites().empty()) << "Reset still empties the records";
}

TEST_F(SimRecords, WithoutALimitEverythingIsKept) {
    sim::Reset();
    FT_HANDLE handle = OpenAdapter();
    WriteProbes(handle, 20);
    EXPECT_EQ(sim::ProgramWrites().size(), 20u);
    EXPECT_EQ(sim::LineLog().size(), 100u);
}

// The benchmark cuts a run into its steps at these instants: each open and close
// of the adapter, and each host sleep once asked for, with its own times.
TEST_F(SimRecords, AdapterSessionsAndSleepsCarryTheirTimes) {
    sim::Reset();
    sim::KeepSleeps(true);
    sim::SetSleepGranularityUs(15625);
    sim::RunFor(3);
    FT_HANDLE handle = OpenAdapter();
    HostSleep(20);  // from 3 ms: to the tick at 0, then two whole ticks
    ASSERT_EQ(sim::AdapterSessions().size(), 1u);
    EXPECT_EQ(sim::AdapterSessions()[0].opened_us, 3000u);
    EXPECT_EQ(sim::AdapterSessions()[0].closed_us, 0u) << "still open";
    EXPECT_EQ(FT_Close(handle), FT_OK);
    sim::SetSleepGranularityUs(0);
    HostSleep(7);
    FT_OpenEx(const_cast<char*>("FT232R USB UART"), 2, &handle);
    FT_Close(handle);
    const std::vector<sim::AdapterSession>& sessions = sim::AdapterSessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].closed_us, 31250u);
    EXPECT_EQ(sessions[1].opened_us, 38250u);
    EXPECT_EQ(sessions[1].closed_us, 38250u);
    const std::vector<sim::SleepRecord>& sleeps = sim::Sleeps();
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[0].from_us, 3000u);
    EXPECT_EQ(sleeps[0].to_us, 31250u);
    EXPECT_EQ(sleeps[0].ms, 20u);
    EXPECT_EQ(sleeps[1].from_us, 31250u);
    EXPECT_EQ(sleeps[1].to_us, 38250u);
    sim::Reset();
    HostSleep(1);
    EXPECT_TRUE(sim::Sleeps().empty()) << "Reset stops keeping the sleeps";
    EXPECT_TRUE(sim::AdapterSessions().empty());
}

}  // namespace
