// Whole update cycles under what a real D2XX library and a real Windows may do
// that the simulated world does not by itself: writes and reads that move fewer
// bytes than asked, calls that take time, a write that returns only once its
// bytes are out, the tick count in the steps of Windows' timer, sleeps in whole
// timer ticks, the tick counter's wrap in the middle of an update. Each case
// says beforehand how the cycle ends and what each device then holds.
#include <functional>
#include <string>
#include <vector>

#include "design_numbers.h"
#include "update_fixture.h"

namespace {

using namespace update_test;

enum class Holds { Package, AsMade, Partial };

// How a cycle ends: its result, and what the device on the line and the one
// behind it (or the device left aside, for a unit alone) hold afterwards.
struct Ends {
    int32_t result;
    Holds on_line, behind;
};
constexpr Ends DoneAlone = {0, Holds::Package, Holds::AsMade};
constexpr Ends DoneBridged = {0, Holds::Package, Holds::Package};
// The first image frame (the start, 170 bytes like every image frame) fails five
// attempts: "Error_flash_prog_1 !!!", the failure path, and nothing is written.
constexpr Ends FirstFrameFails = {201, Holds::AsMade, Holds::AsMade};

struct Case {
    const char* name;
    std::function<void()> arm;  // the quirk, on a world with the unit connected
    Ends alone;
    Ends bridged;
};

class RealBenchTest : public UpdateTest {
protected:
    // The FT_Write call (counted from 0) that carries the first frame with the
    // command letter in a clean cycle of the unit.
    uint32_t CleanWriteIndex(bool bridged, char command) {
        Restart();
        AddUnit(bridged);
        RunCycle();
        const auto& writes = sim::ProgramWrites();
        for (size_t k = 0; k < writes.size(); ++k)
            if (writes[k].bytes.size() > 2 && writes[k].bytes[2] == command && writes[k].bytes[0] == 0x35)
                return uint32_t(k);
        ADD_FAILURE() << "no frame " << command;
        return 0;
    }

    void AddUnit(bool bridged) {
        alpha_ = sim::AddModelDevice(sim::AlphaHwId, 0x0130);
        bravo_ = sim::AddModelDevice(sim::BravoHwId, 0x0120);
        sim::PlugAdapter(true);
        sim::ConnectDevice(alpha_);
        if (bridged) sim::ConnectBehind(alpha_, bravo_);
    }

    int32_t RunCycle() {
        sim::SetTimeLimitMs(sim::NowUs() / 1000 + 200000);
        try {
            return RunUpdateCycle();
        } catch (const sim::TimeLimitReached&) {
            ADD_FAILURE() << "the cycle did not end";
            return -1;
        }
    }

    static Holds HoldsOf(int id, uint16_t hw_id, uint16_t made_with) {
        const sim::DeviceView& d = sim::Device(id);
        if (d.flash == sim::ModelApplication(hw_id, sim::ModelBCode) && d.identity.s_version == 0x013F &&
            d.stats.activations == 1)
            return Holds::Package;
        if (d.flash == sim::ModelApplication(hw_id, made_with) && d.identity.s_version == made_with &&
            d.application_valid)
            return Holds::AsMade;
        return Holds::Partial;
    }

    int alpha_ = -1, bravo_ = -1;
};

TEST_F(RealBenchTest, CyclesUnderWhatARealLibraryAndWindowsMayDo) {
    // The writes to cut short, found in clean cycles of each unit.
    const uint32_t identity_alone = CleanWriteIndex(false, 'I'), identity_bridged = CleanWriteIndex(true, 'I');
    const uint32_t block_alone = CleanWriteIndex(false, 'W'), block_bridged = CleanWriteIndex(true, 'W');
    bool bridged = false;  // the unit of the run being armed
    auto quirks = [](std::function<void(sim::DriverQuirks&)> set) {
        return [set] {
            sim::DriverQuirks q;
            set(q);
            sim::SetDriverQuirks(q);
        };
    };
    const std::vector<Case> cases = {
        // The first attempt fails on its missing bytes, the second goes without
        // the echo and is answered; the bridge request keeps that setting (its
        // echo holds no byte that could start a reply), and every later identity
        // query begins with the echo again.
        {"the first identity request's write takes 20 of its 40 bytes",
         quirks([&](sim::DriverQuirks& q) {
             q.short_write_call = bridged ? identity_bridged : identity_alone;
             q.short_write_bytes = 20;
         }),
         DoneAlone, DoneBridged},
        // The echo never matches: the attempt fails and the block is sent again.
        {"the first block's write takes 100 of its 170 bytes",
         quirks([&](sim::DriverQuirks& q) {
             q.short_write_call = bridged ? block_bridged : block_alone;
             q.short_write_bytes = 100;
         }),
         DoneAlone, DoneBridged},
        {"every read gives half of what it asks", quirks([](sim::DriverQuirks& q) { q.halve_reads = true; }),
         DoneAlone, DoneBridged},
        // The echo is taken a byte a read, and each empty read costs the 1 ms
        // pause: 170 bytes need 85 of them, and with their arrival that is past
        // the echo's 100 ms.
        {"every second read gives nothing", quirks([](sim::DriverQuirks& q) { q.every_second_read_empty = true; }),
         FirstFrameFails, FirstFrameFails},
        {"every call takes 100 us", quirks([](sim::DriverQuirks& q) { q.call_us = 100; }), DoneAlone, DoneBridged},
        // Two calls per byte of the 170-byte echo take 170 ms: past the echo's
        // 100 ms, so no image frame gets through.
        {"every call takes 500 us", quirks([](sim::DriverQuirks& q) { q.call_us = 500; }), FirstFrameFails,
         FirstFrameFails},
        {"a write returns once its last byte is on the line",
         quirks([](sim::DriverQuirks& q) { q.write_returns_when_sent = true; }), DoneAlone, DoneBridged},
        {"the tick count moves in steps of 15.625 ms", [] { sim::SetTickStepUs(15625); }, DoneAlone, DoneBridged},
        {"the tick count in steps and every sleep in whole ticks of 15.625 ms",
         [] {
             sim::SetTickStepUs(15625);
             sim::SetSleepGranularityUs(15625);
         },
         DoneAlone, DoneBridged},
        {"the tick counter wraps 10 s into the cycle", [] { sim::SetTickBase(0u - 10000u); }, DoneAlone, DoneBridged},
    };
    for (const Case& c : cases) {
        for (bool unit_bridged : {false, true}) {
            bridged = unit_bridged;
            SCOPED_TRACE(std::string(c.name) + (bridged ? ", bridged pair" : ", device alone"));
            Restart();
            AddUnit(bridged);
            c.arm();
            const int32_t result = RunCycle();
            sim::SetSleepGranularityUs(0);
            const Ends& ends = bridged ? c.bridged : c.alone;
            EXPECT_EQ(result, ends.result);
            EXPECT_EQ(HoldsOf(alpha_, sim::AlphaHwId, 0x0130), ends.on_line);
            EXPECT_EQ(HoldsOf(bravo_, sim::BravoHwId, 0x0120), ends.behind);
        }
    }
}

// What a cycle shows, for comparing two runs: its result, each write with its
// time, the message boxes, the log at the end and what the device holds.
struct Outcome {
    int32_t result;
    std::vector<std::pair<uint64_t, Bytes>> writes;
    std::vector<std::string> boxes, log;
    Bytes flash;
    uint16_t s_version;
    bool operator==(const Outcome& o) const {
        return result == o.result && writes == o.writes && boxes == o.boxes && log == o.log && flash == o.flash &&
               s_version == o.s_version;
    }
};

// A failing call of the library may return any non-zero status: the library's
// own numbers (FT_INVALID_HANDLE 1, FT_DEVICE_NOT_FOUND 2, FT_OTHER_ERROR 18)
// and one that no status list names. Each call of a clean cycle fails once, at
// its middle occurrence, with each of them: the cycle goes on exactly as with
// the call's own failure status, write for write and line for line.
TEST_F(RealBenchTest, EveryFailureStatusIsTakenAlike) {
    const FT_STATUS statuses[] = {1, 2, 18, 0xFFFFFFFFu};
    const auto run = [&](sim::Call call, uint32_t occurrence, FT_STATUS status) {
        Restart();
        AddUnit(false);
        sim::FailCall(call, occurrence, 1, status);
        Outcome o;
        o.result = RunCycle();
        for (const sim::ProgramWrite& w : sim::ProgramWrites()) o.writes.emplace_back(w.at_us, w.bytes);
        for (const sim::BoxRecord& b : sim::Boxes()) o.boxes.push_back(b.text);
        const StatusLogState log = StatusSnapshot();
        for (const auto& line : log.lines) o.log.emplace_back(line);
        o.flash = sim::Device(alpha_).flash;
        o.s_version = sim::Device(alpha_).identity.s_version;
        return o;
    };
    Restart();
    AddUnit(false);
    RunCycle();
    uint32_t made[size_t(sim::Call::Count_)];
    for (size_t k = 0; k < size_t(sim::Call::Count_); ++k) made[k] = sim::CallCount(sim::Call(k));
    std::vector<std::string> not_made;
    for (size_t k = 0; k < size_t(sim::Call::Count_); ++k) {
        const sim::Call call = sim::Call(k);
        if (made[k] == 0) {
            not_made.push_back(sim::CallName(call));
            continue;
        }
        SCOPED_TRACE(sim::CallName(call));
        const Outcome own = run(call, made[k] / 2, 0);
        for (FT_STATUS status : statuses) {
            SCOPED_TRACE(status);
            EXPECT_TRUE(run(call, made[k] / 2, status) == own);
        }
    }
    // The close comes with the next cycle's connection, which closes first; its
    // status is not looked at.
    EXPECT_EQ(not_made, std::vector<std::string>{"FT_Close"});
}

}  // namespace
