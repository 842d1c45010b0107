// The simulator's saved copies: the bytes of a world at rest are the same for two
// worlds that differ only in their past and in when they are looked at, and differ
// for worlds whose futures can differ; a world not at rest gives none. And the
// call hook sees each D2XX call once, before it is counted.
#include <functional>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace {

using sim::Bytes;

class SimSavedCopy : public SimTest {
protected:
    // A device alone that took one frame and was unplugged, the adapter in and
    // closed, then quiet for idle_ms; change(id) alters the world before the copy.
    Bytes CopyAfter(uint32_t idle_ms, const std::function<void(int)>& change = nullptr, size_t events = 0) {
        sim::Reset();
        const int id = sim::AddModelDevice(sim::AlphaHwId, 0x0130);
        sim::ConnectDevice(id);
        OpenLine();
        Transact(sim::MakeRequest(0x41, 'I', {}, 35));
        sim::DisconnectDevice(id);
        EXPECT_EQ(FT_Close(handle_), FT_OK);
        sim::RunFor(idle_ms);
        if (change) change(id);
        Bytes copy;
        copy_taken_ = sim::AppendWorldState(copy, events);
        return copy;
    }
    bool copy_taken_ = false;
};

TEST_F(SimSavedCopy, TheSameStateLookedAtLaterGivesTheSameBytes) {
    const Bytes early = CopyAfter(5000);
    ASSERT_TRUE(copy_taken_);
    const Bytes late = CopyAfter(9000);
    ASSERT_TRUE(copy_taken_);
    EXPECT_EQ(early, late);
}

TEST_F(SimSavedCopy, WhatTheFutureCanDependOnChangesTheBytes) {
    const Bytes base = CopyAfter(5000);
    ASSERT_TRUE(copy_taken_);
    struct Case {
        const char* name;
        std::function<void(int)> change;
    };
    const std::vector<Case> cases = {
        {"the adapter pulled out", [](int) { sim::PlugAdapter(false); }},
        {"another device added", [](int) { sim::AddModelDevice(sim::BravoHwId, 0x0130); }},
        {"a refusal scripted", [](int id) { sim::RefuseCommand(id, 'E', 9, 1, 1); }},
        {"a box answer scripted", [](int) { sim::ScriptBoxAnswers({HostAnswerYes}); }},
        {"the echo off", [](int) { sim::SetEcho(false); }},
        {"a driver that takes time for every call",
         [](int) {
             sim::DriverQuirks q;
             q.call_us = 100;
             sim::SetDriverQuirks(q);
         }},
        {"the tick count in steps", [](int) { sim::SetTickStepUs(15625); }},
        {"another FTDI device listed first",
         [](int) { sim::ListFtdiDevices({sim::Ftdi::SecondAdapter, sim::Ftdi::Adapter}); }},
        {"an event pending", [](int) { sim::At(sim::NowUs() + 7000, [] {}); }},
        {"a COM port slow to open", [](int) { sim::SlowComPort("\\\\.\\COM7", 2500); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes changed = CopyAfter(5000, c.change, 1);
        ASSERT_TRUE(copy_taken_);
        EXPECT_NE(changed, base);
    }
    // The flash: a device whose application differs in one byte.
    sim::Reset();
    sim::DeviceConfig config;
    config.identity = sim::Identity{sim::AlphaHwId, sim::ModelBCode, 0x0130, 0x10, 0x20};
    config.flash = sim::ModelApplication(sim::AlphaHwId, 0x0130);
    sim::AddDevice(config);
    Bytes one, other;
    ASSERT_TRUE(sim::AppendWorldState(one, 0));
    config.flash[1000] ^= 1;
    sim::Reset();
    sim::AddDevice(config);
    ASSERT_TRUE(sim::AppendWorldState(other, 0));
    EXPECT_NE(one, other);
}

TEST_F(SimSavedCopy, AWorldNotAtRestGivesNoCopy) {
    struct Case {
        const char* name;
        std::function<void(int)> change;
    };
    const std::vector<Case> cases = {
        {"a device powered", [](int id) { sim::ConnectDevice(id); }},
        {"more events pending than allowed", [](int) { sim::At(sim::NowUs() + 7000, [] {}); }},
        {"a failing call not used up", [](int) { sim::FailCall(sim::Call::Read, 1000, 1); }},
        {"a call failing for good", [](int) { sim::FailCall(sim::Call::Read, 0, -1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes copy = CopyAfter(5000, c.change, 0);
        EXPECT_FALSE(copy_taken_);
        EXPECT_TRUE(copy.empty());
    }
    // A failing call that is used up leaves the world at rest.
    CopyAfter(5000, [](int) { sim::FailCall(sim::Call::Close, 0, 1); });
    EXPECT_TRUE(copy_taken_);
}

TEST_F(SimSavedCopy, TheCallHookSeesEachCallOnceBeforeItIsCounted) {
    std::vector<std::pair<sim::Call, uint32_t>> seen;
    sim::OnCall([&seen](sim::Call call) { seen.push_back({call, sim::CallCount(call)}); });
    OpenLine();
    const std::vector<sim::Call> order = {sim::Call::CreateDeviceInfoList, sim::Call::OpenEx,
                                          sim::Call::SetFlowControl,       sim::Call::SetDataCharacteristics,
                                          sim::Call::SetBaudRate,          sim::Call::SetLatencyTimer,
                                          sim::Call::SetChars};
    ASSERT_EQ(seen.size(), order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        EXPECT_EQ(seen[k].first, order[k]) << k;
        EXPECT_EQ(seen[k].second, 0u) << k;  // not counted yet
    }
    sim::Reset();  // the hook goes with the world
    seen.clear();
    OpenLine();
    EXPECT_TRUE(seen.empty());
}

}  // namespace
