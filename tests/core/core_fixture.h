// A fixture for the core suite: a fresh simulated world and the program's
// process-wide state as it is at start.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "app/status_log.h"
#include "host/host.h"
#include "link/link.h"
#include "sim/sim.h"
#include "tests/core/program_state.h"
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
};
