// A fixture for the core suite: a fresh simulated world and the program's
// process-wide state as it is at start.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "app/status_log.h"
#include "design_numbers.h"
#include "host/host.h"
#include "link/link.h"
#include "sim/sim.h"
#include "sim/program_state.h"
#include "update/update.h"


class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Reset();
        ResetProgramState();
    }
    void TearDown() override { ResetProgramState(); }

    // The log's rows from the top down to the last non-empty one.
    static std::vector<std::string> LogRows() {
        const StatusLogState log = StatusSnapshot();
        std::vector<std::string> rows;
        for (const auto& line : log.lines) rows.emplace_back(line);
        while (!rows.empty() && rows.back().empty()) rows.pop_back();
        return rows;
    }

    // Plugs the adapter in and opens it as a cycle does, with the line prepared.
    static void OpenPreparedAdapter() {
        sim::PlugAdapter(true);
        ASSERT_EQ(ConnectAdapter(0), 0);
        SetAdapterLatency();
        SetAdapterChars();
        StatusClear();
    }

    static uint32_t ElapsedMs(uint64_t since_us) {
        return static_cast<uint32_t>((sim::NowUs() - since_us) / 1000);
    }

    // A break that lets the device on the line listen again: 20 ms of break, then
    // exactly 200 ms before the next request is written (at next_write_us). Used
    // wherever a break comes before a request: before a repeated bridge request
    // and before the direct pass's identity request.
    static void ExpectBreakThenSettle(const sim::LineBreakRecord& line_break, uint64_t next_write_us) {
        EXPECT_EQ(line_break.off_us - line_break.on_us, design::BreakMs * 1000ull) << "the break's length";
        ASSERT_GE(next_write_us, line_break.off_us) << "no request after the break";
        EXPECT_EQ(next_write_us - line_break.off_us, design::BreakSettleMs * 1000ull) << "the settle after the break";
    }
};
