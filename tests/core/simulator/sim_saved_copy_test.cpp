// The simulator's saved copies: the bytes of a world at rest are the same for two
// worlds that differ only in their past (the events of a device reset or unplugged
// since among it) and in when they are looked at, and differ for worlds whose
// futures can differ (a powered device's bootloader among it); a world not at rest
// gives none. A dead flash is left out when asked, and only a dead one. And the
// call hook sees each D2XX call once, before it is counted.
#include <functional>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace {

using sim::Bytes;

// A change made to the world before its copy is taken, on device id.
struct Change {
    const char* name;
    std::function<void(int)> change;
};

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
    const std::vector<Change> cases = {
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
        // Its listen window's end is pending too, the device's own.
        {"the device powered, listening", [](int id) { sim::ConnectDevice(id); }},
        {"the device powered, its application started",
         [](int id) {
             sim::ConnectDevice(id);
             sim::RunFor(3500);
         }},
    };
    for (const Change& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes changed = CopyAfter(5000, c.change, 1);
        ASSERT_TRUE(copy_taken_);
        EXPECT_NE(changed, base);
    }
    // A powered device's bootloader: held by a probe, or in a session it started.
    auto held = [this](bool session) {
        return [this, session](int id) {
            sim::ConnectDevice(id);
            OpenLine();
            if (session)
                EXPECT_EQ(Tag(Transact(Request(0x41, 'S', {0xF1, 0x06, 0x04, 0x02}))), "R8");
            else
                EXPECT_TRUE(ProbeAnswered());
            EXPECT_EQ(FT_Close(handle_), FT_OK);
            sim::RunFor(100);
        };
    };
    const Bytes probed = CopyAfter(5000, held(false), 1);
    ASSERT_TRUE(copy_taken_);
    const Bytes started = CopyAfter(5000, held(true), 1);
    ASSERT_TRUE(copy_taken_);
    EXPECT_NE(probed, started);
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
    const std::vector<Change> cases = {
        {"more events pending than allowed", [](int) { sim::At(sim::NowUs() + 7000, [] {}); }},
        {"a failing call not used up", [](int) { sim::FailCall(sim::Call::Read, 1000, 1); }},
        {"a call failing for good", [](int) { sim::FailCall(sim::Call::Read, 0, -1); }},
    };
    for (const Change& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes copy = CopyAfter(5000, c.change, 0);
        EXPECT_FALSE(copy_taken_);
        EXPECT_TRUE(copy.empty());
    }
    // A failing call that is used up leaves the world at rest.
    CopyAfter(5000, [](int) { sim::FailCall(sim::Call::Close, 0, 1); });
    EXPECT_TRUE(copy_taken_);
}

// A device at work: its job under way, its reply on the line, part of a request
// read. The saved copy holds none of these, so the world is not at rest.
TEST_F(SimSavedCopy, ADeviceAtWorkGivesNoCopy) {
    const sim::Bytes request = sim::MakeRequest(0x41, 'I', {}, 35);
    struct Case {
        const char* name;
        size_t bytes_written;  // of the request
        uint32_t then_ms;      // from the write
    };
    // The request is 42 bytes, on the line for 11 ms; the identity's device time
    // is 2 ms, and its reply of 22 bytes takes 6 ms more.
    const Case cases[] = {
        {"part of a request read", 20, 20}, {"its job under way", 42, 12}, {"its reply on its way", 42, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        const int id = sim::AddModelDevice(sim::AlphaHwId, 0x0130);
        sim::ConnectDevice(id);
        OpenLine();
        Write(sim::Bytes(request.begin(), request.begin() + long(c.bytes_written)));
        sim::RunFor(c.then_ms);
        Bytes copy;
        EXPECT_FALSE(sim::AppendWorldState(copy, 0));
        EXPECT_TRUE(copy.empty());
        // Once it is idle again (a partial request stalls and is dropped at the
        // next byte: a probe), it is at rest.
        sim::RunFor(100);
        if (c.bytes_written < request.size()) ProbeAnswered();
        sim::RunFor(100);
        EXPECT_TRUE(sim::AppendWorldState(copy, 0));
    }
}

// What a device scheduled before it was reset or unplugged comes to nothing, and
// stays queued: its listen window's end, its job, its reply. A copy leaves such
// events out, so the world is saved whole and equals one without them.
TEST_F(SimSavedCopy, EventsOfADeviceResetOrUnpluggedSinceAreLeftOut) {
    const Bytes base = CopyAfter(5000);
    ASSERT_TRUE(copy_taken_);
    const std::vector<Change> cases = {
        {"plugged in and out again within its listen window",
         [](int id) {
             sim::ConnectDevice(id);
             sim::RunFor(1000);
             sim::DisconnectDevice(id);
         }},
        {"unplugged while it carried out a request and replied",
         [this](int id) {
             sim::ConnectDevice(id);
             OpenLine();
             Write(sim::MakeRequest(0x41, 'I', {}, 35));
             sim::RunFor(13);
             sim::DisconnectDevice(id);
             EXPECT_EQ(FT_Close(handle_), FT_OK);
         }},
    };
    for (const Change& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes changed = CopyAfter(5000, c.change, 0);
        ASSERT_TRUE(copy_taken_);
        EXPECT_EQ(changed, base);
    }
    // A device plugged in again: the old window's end is left out, the new one's
    // kept, as if the device had been plugged in once.
    auto replugged = [](uint32_t first_ms) {
        return [first_ms](int id) {
            if (first_ms > 0) {
                sim::ConnectDevice(id);
                sim::RunFor(first_ms);
                sim::DisconnectDevice(id);
            }
            sim::ConnectDevice(id);
        };
    };
    const Bytes once = CopyAfter(5000, replugged(0), 0);
    ASSERT_TRUE(copy_taken_);
    const Bytes twice = CopyAfter(3000, replugged(2000), 0);
    ASSERT_TRUE(copy_taken_);
    EXPECT_EQ(once, twice);
}

// A dead flash (an application not valid, no session that erased it) is left out
// of a copy that asks so, and only a dead one: a valid application, or a flash
// that a session erased and is writing, stays in.
TEST_F(SimSavedCopy, OnlyADeadFlashIsLeftOut) {
    auto copy_of = [](bool valid, uint8_t byte, sim::FlashCopy flash) {
        sim::Reset();
        sim::DeviceConfig config;
        config.identity = sim::Identity{sim::AlphaHwId, sim::ModelBCode, 0x0130, 0x10, 0x20};
        config.flash = sim::ModelApplication(sim::AlphaHwId, 0x0130);
        config.flash[1000] = byte;
        config.application_valid = valid;
        sim::AddDevice(config);
        Bytes copy;
        EXPECT_TRUE(sim::AppendWorldState(copy, 0, flash));
        return copy;
    };
    EXPECT_EQ(copy_of(false, 1, sim::FlashCopy::LiveOnly), copy_of(false, 2, sim::FlashCopy::LiveOnly));
    EXPECT_NE(copy_of(false, 1, sim::FlashCopy::Whole), copy_of(false, 2, sim::FlashCopy::Whole));
    EXPECT_NE(copy_of(true, 1, sim::FlashCopy::LiveOnly), copy_of(true, 2, sim::FlashCopy::LiveOnly));

    // Through a session: dead until the erase, live from it on, and overwritten
    // only while dead.
    sim::Reset();
    const int id = sim::AddModelDevice(sim::AlphaHwId, 0x0130);
    sim::ConnectDevice(id);
    OpenLine();
    const sim::Bytes other(sim::ApplicationSize, 0x5A);
    EXPECT_FALSE(sim::FlashIsDead(id));  // a valid application
    EXPECT_FALSE(sim::OverwriteDeadFlash(id, other));
    const std::vector<sim::Bytes> frames =
        sim::MakeUpdateFrames(sim::AlphaHwId, sim::ModelBCode, 0x0140, sim::ModelApplication(sim::AlphaHwId, 0x0140));
    EXPECT_EQ(Tag(Transact(frames[0])), "R8");  // the start
    EXPECT_FALSE(sim::FlashIsDead(id));
    EXPECT_EQ(Tag(Transact(frames[1])), "R5");  // the erase
    EXPECT_FALSE(sim::FlashIsDead(id));         // erased in this session: the blocks go into it
    EXPECT_FALSE(sim::OverwriteDeadFlash(id, other));
    EXPECT_EQ(sim::Device(id).flash, sim::Bytes(sim::ApplicationSize, 0xFF));
    sim::DisconnectDevice(id);
    EXPECT_TRUE(sim::FlashIsDead(id));  // the next session erases it again first
    EXPECT_TRUE(sim::OverwriteDeadFlash(id, other));
    EXPECT_EQ(sim::Device(id).flash, other);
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
