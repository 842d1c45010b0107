// The world's growing records stop at their limit, and keep everything without one.
#include <gtest/gtest.h>

#include "adapter/d2xx.h"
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

}  // namespace
