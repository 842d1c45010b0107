// The simulated FT232R adapter: delivery rules, device list, open, settings,
// unplugging, failing calls and the line's timing, echo and break.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "sim_fixture.h"

using sim::Bytes;

namespace {

struct DeliveryCase {
    const char* name;
    uint8_t latency_ms;  // 0: the chip's default, never set
    int event_enable;    // FT_SetChars with 13 and this enable; -1: never called
    uint64_t inject_at_us;  // bytes from the device side, at the line's rate
    Bytes bytes;
    bool written;  // sent by the program instead, seen through the echo
    std::vector<std::pair<uint32_t, uint32_t>> chunks;  // (ms, bytes) as FT_GetStatus shows them
};

Bytes Filler(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(0x20 + i % 64);  // never 13
    return b;
}

}  // namespace

class SimAdapter : public SimTest {};

// The adapter is opened and its settings made at 0 ms; the byte times follow from
// 260.417 µs per byte. Each case is worked by hand from the delivery rule.
TEST_F(SimAdapter, DeliveryRulesTable) {
    const DeliveryCase cases[] = {
        // One byte arrives at 1.26 ms; the timer runs out at 16 or 4 ms.
        {"a lone byte, default latency", 0, -1, 1000, {0x41}, false, {{16, 1}}},
        {"a lone byte, latency 16", 16, -1, 1000, {0x41}, false, {{16, 1}}},
        {"a lone byte, latency 4", 4, -1, 1000, {0x41}, false, {{4, 1}}},
        // Arriving at 5.26 ms, after the idle timer ran out at 4 ms: the next at 8 ms.
        {"a lone byte after an idle period, latency 4", 4, -1, 5000, {0x41}, false, {{8, 1}}},
        // The CR arrives at 1.78 ms and goes at 2 ms with what came before it; the
        // two bytes after it (2.04, 2.30 ms) wait for the timer, restarted at 2 ms.
        {"the event character", 16, 1, 1000, {0x41, 0x42, 0x0D, 0x43, 0x44}, false, {{2, 3}, {18, 2}}},
        {"the event character not enabled", 16, 0, 1000, {0x41, 0x42, 0x0D, 0x43, 0x44}, false, {{16, 5}}},
        // The 62nd byte arrives at 16.15 ms: one packet at 17 ms, the other 38 when
        // the 50 ms timer, restarted at 17 ms, runs out.
        {"62-byte packets", 50, -1, 0, Filler(100), false, {{17, 62}, {67, 38}}},
        // A 40-byte write comes back as its echo in 4 ms pieces: 15 bytes by 3.9 ms,
        // 30 by 7.8 ms, the last at 10.4 ms.
        {"the echo of a write, latency 4", 4, -1, 0, Filler(40), true, {{4, 15}, {8, 15}, {12, 10}}},
    };
    for (const DeliveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        sim::SetEcho(c.written);
        sim::PlugAdapter(true);
        uint32_t count = 0;
        ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
        ASSERT_EQ(FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &handle_), FT_OK);
        if (c.latency_ms) {
            ASSERT_EQ(FT_SetLatencyTimer(handle_, c.latency_ms), FT_OK);
        }
        if (c.event_enable >= 0) {
            ASSERT_EQ(FT_SetChars(handle_, 13, uint8_t(c.event_enable), 0, 0), FT_OK);
        }
        if (c.written)
            Write(c.bytes);
        else
            sim::InjectToProgram(c.inject_at_us, c.bytes);

        std::vector<std::pair<uint32_t, uint32_t>> seen;
        Bytes received;
        for (uint32_t ms = 0; ms <= 100; ++ms) {
            uint32_t rx = 0, tx = 0, events = 0;
            ASSERT_EQ(FT_GetStatus(handle_, &rx, &tx, &events), FT_OK);
            if (rx > 0) {
                seen.emplace_back(uint32_t(sim::NowUs() / 1000), rx);
                Bytes chunk(rx);
                uint32_t got = 0;
                ASSERT_EQ(FT_Read(handle_, chunk.data(), rx, &got), FT_OK);
                ASSERT_EQ(got, rx);
                received.insert(received.end(), chunk.begin(), chunk.end());
            }
            HostSleep(1);
        }
        EXPECT_EQ(seen, c.chunks);
        EXPECT_EQ(received, c.bytes);
    }
}

// A read as the library makes it with no time-outs set: at once for what is
// queued, else once all it asked for has come, the clock running on meanwhile;
// for good where they can never come, which here ends the call as a hang that
// names it. The adapter is opened at 0 ms with a latency of 4 ms; the delivery
// times follow from the delivery rule.
TEST_F(SimAdapter, ReadForMoreThanIsQueuedWaitsUntilItHasCome) {
    struct Case {
        const char* name;
        std::function<void()> world;  // after the open, before the read
        uint32_t count;
        bool ok;
        Bytes got;
        uint64_t returns_at_us;
        const char* hang;  // what the hang says, or null
    };
    const Case cases[] = {
        {"fewer than are queued: at once", [] { sim::InjectToProgram(0, {1, 2, 3}); sim::RunFor(4); }, 2, true,
         {1, 2}, 4000, nullptr},
        {"all that is queued: at once", [] { sim::InjectToProgram(0, {1, 2, 3}); sim::RunFor(5); }, 3, true,
         {1, 2, 3}, 5000, nullptr},
        // The three bytes are delivered at 4 ms, when the latency timer runs out.
        {"bytes still on the line: at their delivery", [] { sim::InjectToProgram(0, {1, 2, 3}); }, 3, true,
         {1, 2, 3}, 4000, nullptr},
        // Two more arrive at 10.26 and 10.52 ms and go when the timer, idle since
        // 4 ms, runs out at 12 ms.
        {"a second piece ten ms later: at its delivery",
         [] { sim::InjectToProgram(0, {1, 2, 3}); sim::InjectToProgram(10000, {4, 5}); }, 5, true, {1, 2, 3, 4, 5},
         12000, nullptr},
        {"nothing asked for: at once", [] {}, 0, true, {}, 0, nullptr},
        {"more than will ever come", [] { sim::InjectToProgram(0, {1, 2, 3}); }, 4, true, {}, 0,
         "FT_Read asked for 4 bytes with 3 queued, waited 4 ms: they can never come"},
        {"bytes that come only after the time limit",
         [] { sim::SetTimeLimitMs(8); sim::InjectToProgram(10000, {1}); }, 1, true, {}, 0,
         "FT_Read asked for 1 byte with 0 queued, waited 0 ms: they can never come"},
        {"the adapter pulled out meanwhile: the read fails",
         [] { sim::At(6000, [] { sim::PlugAdapter(false); }); }, 1, false, {}, 6000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        OpenLine(4);
        c.world();
        Bytes buffer(8, 0xEE);
        uint32_t got = 99;
        std::string hang;
        FT_STATUS status = FT_OK;
        try {
            status = FT_Read(handle_, buffer.data(), c.count, &got);
        } catch (const sim::CallHang& h) {
            hang = h.what();
        }
        EXPECT_EQ(hang, c.hang ? c.hang : "");
        if (c.hang) continue;
        EXPECT_EQ(status == FT_OK, c.ok);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + got), c.got);
        EXPECT_EQ(sim::NowUs(), c.returns_at_us);
    }
}

// Where the read cannot wait: on the line of another adapter, on which nothing
// hangs, and inside an event of the world, where the clock cannot move on.
TEST_F(SimAdapter, ReadThatCannotWaitEndsAsAHangNamingIt) {
    sim::ListFtdiDevices({sim::Ftdi::SecondAdapter});
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    FT_HANDLE other = nullptr;
    ASSERT_EQ(FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &other), FT_OK);
    uint8_t byte = 0;
    uint32_t got = 99;
    EXPECT_EQ(FT_Read(other, &byte, 0, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    try {
        FT_Read(other, &byte, 1, &got);
        ADD_FAILURE() << "a read on a line where nothing comes returned";
    } catch (const sim::CallHang& h) {
        EXPECT_STREQ(h.what(), "FT_Read asked for 1 byte with 0 queued, waited 0 ms: they can never come");
    }

    sim::Reset();
    OpenLine(4);
    sim::InjectToProgram(0, {1, 2});
    sim::At(1000, [this] {
        uint8_t two[2];
        uint32_t n = 0;
        FT_Read(handle_, two, 2, &n);
    });
    try {
        sim::RunFor(10);
        ADD_FAILURE() << "a read inside an event waited";
    } catch (const sim::CallHang& h) {
        EXPECT_STREQ(h.what(), "FT_Read asked for 2 bytes with 0 queued, waited 0 ms (called inside an event of the world)");
    }
}

TEST_F(SimAdapter, DeviceListAndOpenByDescription) {
    uint32_t count = 7;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 0u);
    FT_HANDLE handle = nullptr;
    EXPECT_NE(FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);

    sim::PlugAdapter(true);
    sim::SetListNotReady(2);
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 1u);
    FT_DEVICE_LIST_INFO_NODE nodes[1];
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        uint32_t n = count;
        ASSERT_EQ(FT_GetDeviceInfoList(nodes, &n), FT_OK);
        ASSERT_EQ(n, 1u);
        ids.push_back(nodes[0].ID);
    }
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(ids[1], 0u);
    EXPECT_NE(ids[2], 0u);
    EXPECT_STREQ(nodes[0].Description, "FT232R USB UART");

    EXPECT_NE(FT_OpenEx(const_cast<char*>("FT232R USB UART"), 1, &handle), FT_OK);  // by serial
    EXPECT_NE(FT_OpenEx(const_cast<char*>("USB Serial"), FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    EXPECT_FALSE(sim::Adapter().open);
    ASSERT_EQ(FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    EXPECT_TRUE(sim::Adapter().open);
    FT_HANDLE second = nullptr;
    EXPECT_NE(FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &second), FT_OK)
        << "an open adapter cannot be opened again";
    EXPECT_EQ(FT_Close(handle), FT_OK);
    EXPECT_NE(FT_Close(handle), FT_OK) << "a closed handle is no handle";
    EXPECT_EQ(sim::Adapter().opens, 1u);
    EXPECT_EQ(sim::Adapter().closes, 1u);
}

// A PC with six FTDI nodes: every node is written, past the count the caller
// gives; the list stays as made until it is made again; the open by description
// takes the first FT232R USB UART that no other program holds, and a second
// adapter opened so has nothing on its line.
TEST_F(SimAdapter, DeviceListWritesEveryNodeAndOpensTheFirstMatch) {
    using F = sim::Ftdi;
    sim::ListFtdiDevices({F::HeldElsewhere, F::SecondAdapter, F::Adapter, F::DualChannel, F::OtherDevice});
    sim::PlugAdapter(true);
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 6u);
    FT_DEVICE_LIST_INFO_NODE nodes[7];
    std::memset(nodes, 0x5A, sizeof nodes);
    uint32_t n = 1;  // the room the caller claims is not the library's concern
    ASSERT_EQ(FT_GetDeviceInfoList(nodes, &n), FT_OK);
    EXPECT_EQ(n, 6u);
    struct Node {
        uint32_t flags, id;
        const char* description;
    };
    const Node expected[] = {{1, 0, ""},
                             {0, 0x04036001, "FT232R USB UART"},
                             {0, 0x04036001, "FT232R USB UART"},
                             {0, 0x04036010, "Dual Serial A"},
                             {0, 0x04036010, "Dual Serial B"},
                             {0, 0x04036001, "USB Bench Meter"}};
    for (size_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(nodes[k].Flags, expected[k].flags);
        EXPECT_EQ(nodes[k].ID, expected[k].id);
        EXPECT_STREQ(nodes[k].Description, expected[k].description);
    }
    EXPECT_STRNE(nodes[1].SerialNumber, nodes[2].SerialNumber) << "two adapters, two serial numbers";
    EXPECT_EQ(nodes[6].Flags, 0x5A5A5A5Au) << "nothing beyond the list";

    // Unplugged, the adapter keeps its node until the list is made again.
    sim::PlugAdapter(false);
    ASSERT_EQ(FT_GetDeviceInfoList(nodes, &n), FT_OK);
    EXPECT_EQ(n, 6u);
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 5u);
    sim::PlugAdapter(true);

    // The held one shows no description: the second adapter is the first match.
    FT_HANDLE second = nullptr, again = nullptr;
    ASSERT_EQ(FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &second), FT_OK);
    EXPECT_EQ(sim::FtdiOpens(F::SecondAdapter), 1u);
    EXPECT_FALSE(sim::Adapter().open);
    EXPECT_NE(FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &again), FT_OK)
        << "the first match is open already";
    uint8_t byte = 0x35;
    uint32_t rx = 9, tx = 9, events = 9, done = 0;
    ASSERT_EQ(FT_Write(second, &byte, 1, &done), FT_OK);
    sim::RunFor(20);
    ASSERT_EQ(FT_GetStatus(second, &rx, &tx, &events), FT_OK);
    EXPECT_EQ(rx, 0u) << "no echo, nothing on its line";
    EXPECT_TRUE(sim::LineLog().empty());
    EXPECT_EQ(FT_Close(second), FT_OK);
    EXPECT_NE(FT_OpenEx(const_cast<char*>("Dual Serial B"), 1, &again), FT_OK) << "by description only";
    ASSERT_EQ(FT_OpenEx(const_cast<char*>("Dual Serial B"), FT_OPEN_BY_DESCRIPTION, &again), FT_OK);
    EXPECT_EQ(sim::FtdiOpens(F::DualChannel), 1u);

    sim::ListFtdiDevices({F::HeldElsewhere, F::Adapter, F::SecondAdapter});
    ASSERT_EQ(FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &second), FT_OK);
    EXPECT_TRUE(sim::Adapter().open);
}

// What a real library may do, each as the simulated one then does it: a call that
// takes time, a write that returns once its bytes are out, a write that takes
// fewer bytes than given, reads that give half or nothing; and the tick count in
// the steps of Windows' timer.
TEST_F(SimAdapter, DriverQuirksAndTheSteppedTickCount) {
    const Bytes frame = Filler(40);
    uint32_t done = 0, rx = 0, tx = 0, events = 0;
    uint8_t in[64] = {};
    auto write = [&](const Bytes& bytes) {
        EXPECT_EQ(FT_Write(handle_, const_cast<uint8_t*>(bytes.data()), uint32_t(bytes.size()), &done), FT_OK);
    };
    auto read = [&](uint32_t count) {
        EXPECT_EQ(FT_Read(handle_, in, count, &done), FT_OK);
        return done;
    };

    OpenLine(1);
    sim::DriverQuirks q;
    q.call_us = 250;
    sim::SetDriverQuirks(q);
    uint64_t start = sim::NowUs();
    ASSERT_EQ(FT_GetStatus(handle_, &rx, &tx, &events), FT_OK);
    EXPECT_EQ(sim::NowUs() - start, 250u);

    sim::Reset();
    OpenLine(1);
    q = sim::DriverQuirks();
    q.write_returns_when_sent = true;
    q.short_write_call = 1;
    q.short_write_bytes = 10;
    sim::SetDriverQuirks(q);
    start = sim::NowUs();
    write(frame);
    EXPECT_EQ(done, 40u);
    EXPECT_EQ(sim::NowUs() - start, 40 * sim::ByteTimeNs / 1000) << "back when the last byte is out";
    write(frame);
    EXPECT_EQ(done, 10u) << "the second write takes 10 bytes";
    sim::RunFor(20);
    EXPECT_EQ(sim::LineLog().size(), 50u) << "and only those go out";

    q = sim::DriverQuirks();
    q.halve_reads = true;
    sim::SetDriverQuirks(q);
    EXPECT_EQ(read(9), 5u);
    EXPECT_EQ(read(1), 1u);
    q.halve_reads = false;
    q.every_second_read_empty = true;
    sim::SetDriverQuirks(q);
    EXPECT_EQ(read(3), 3u);
    EXPECT_EQ(read(3), 0u);
    EXPECT_EQ(read(3), 3u);
    ASSERT_EQ(FT_GetStatus(handle_, &rx, &tx, &events), FT_OK);
    EXPECT_EQ(rx, 50u - 5 - 1 - 3 - 3) << "what a short read leaves stays queued";

    // The tick count: in 15.625 ms steps from time 0, the tick base added.
    sim::Reset();
    sim::SetTickStepUs(15625);
    const uint32_t base = sim::NowTickMs();
    for (const auto& [at_ms, shows_ms] : std::vector<std::pair<uint32_t, uint32_t>>{
             {15, 0}, {16, 15}, {31, 15}, {32, 31}, {47, 46}}) {
        SCOPED_TRACE(at_ms);
        sim::RunFor(at_ms - uint32_t(sim::NowUs() / 1000));
        EXPECT_EQ(sim::NowTickMs() - base, shows_ms);
    }
    sim::SetTickStepUs(0);
    EXPECT_EQ(sim::NowTickMs() - base, 47u);
}

TEST_F(SimAdapter, SettingsAreRecordedAndEveryOpenStartsFromDefaults) {
    OpenLine(4);
    const sim::AdapterSettings& s = sim::Adapter();
    EXPECT_TRUE(s.open);
    EXPECT_EQ(s.open_flags, 2u);
    EXPECT_EQ(s.baud, 38400u);
    EXPECT_EQ(s.word_length, 8);
    EXPECT_EQ(s.stop_bits, 0);
    EXPECT_EQ(s.parity, 0);
    EXPECT_EQ(s.flow, 0);
    EXPECT_EQ(s.latency_ms, 4);
    EXPECT_EQ(s.event_char, 13);
    EXPECT_TRUE(s.event_enabled);

    // Every argument is kept as given, also those the line has no use for.
    ASSERT_EQ(FT_SetFlowControl(handle_, 0x0400, 0x11, 0x13), FT_OK);
    ASSERT_EQ(FT_SetChars(handle_, 0x7E, 3, 0x2A, 1), FT_OK);
    EXPECT_EQ(s.flow, 0x0400);
    EXPECT_EQ(s.xon, 0x11);
    EXPECT_EQ(s.xoff, 0x13);
    EXPECT_EQ(s.event_char, 0x7E);
    EXPECT_EQ(s.event_enable_arg, 3);
    EXPECT_TRUE(s.event_enabled);
    EXPECT_EQ(s.error_char, 0x2A);
    EXPECT_EQ(s.error_enable_arg, 1);

    ASSERT_EQ(FT_Close(handle_), FT_OK);
    ASSERT_EQ(FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &handle_), FT_OK);
    EXPECT_EQ(s.latency_ms, 16);
    EXPECT_FALSE(s.event_enabled);
    EXPECT_EQ(s.event_enable_arg, 0xFF);
    EXPECT_EQ(s.error_char, 0xFF);
    EXPECT_EQ(s.error_enable_arg, 0xFF);
    EXPECT_EQ(s.xon, 0xFF);
    EXPECT_EQ(s.flow, 0xFFFF);
    EXPECT_EQ(s.baud, 0u);
    EXPECT_EQ(s.opens, 2u);
}

TEST_F(SimAdapter, UnpluggedAdapterFailsEveryCallOnItsHandle) {
    OpenLine(4);
    sim::PlugAdapter(false);
    uint32_t a = 0, b = 0, c = 0;
    char text[260];
    uint8_t byte = 0;
    EXPECT_NE(FT_GetStatus(handle_, &a, &b, &c), FT_OK);
    EXPECT_NE(FT_Read(handle_, &byte, 1, &a), FT_OK);
    EXPECT_NE(FT_Write(handle_, &byte, 1, &a), FT_OK);
    EXPECT_NE(FT_GetDeviceInfo(handle_, &a, &b, text, text, nullptr), FT_OK);
    EXPECT_NE(FT_SetBaudRate(handle_, 38400), FT_OK);
    EXPECT_NE(FT_SetBreakOn(handle_), FT_OK);
    EXPECT_FALSE(sim::Adapter().open);
    ASSERT_EQ(FT_CreateDeviceInfoList(&a), FT_OK);
    EXPECT_EQ(a, 0u);

    // Plugged in again, the old handle stays dead; a new open works.
    FT_HANDLE old = handle_;
    sim::PlugAdapter(true);
    EXPECT_NE(FT_GetDeviceInfo(old, &a, &b, text, text, nullptr), FT_OK);
    FT_HANDLE fresh = nullptr;
    ASSERT_EQ(FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &fresh), FT_OK);
    EXPECT_EQ(FT_GetDeviceInfo(fresh, &a, &b, text, text, nullptr), FT_OK);
    EXPECT_STREQ(text, "FT232R USB UART");
}

TEST_F(SimAdapter, FailedCallsDoNothingAndAreCounted) {
    sim::PlugAdapter(true);
    sim::FailCall(sim::Call::OpenEx, 0);
    sim::FailCall(sim::Call::SetBaudRate, 1, 2);
    sim::FailCall(sim::Call::Write, 1, -1);
    FT_HANDLE h = nullptr;
    EXPECT_NE(FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(sim::Adapter().open);
    ASSERT_EQ(FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
    handle_ = h;

    const uint32_t bauds[] = {9600, 19200, 38400, 57600};
    std::vector<bool> ok;
    std::vector<uint32_t> recorded;
    for (uint32_t baud : bauds) {
        ok.push_back(FT_SetBaudRate(h, baud) == FT_OK);
        recorded.push_back(sim::Adapter().baud);
    }
    EXPECT_EQ(ok, (std::vector<bool>{true, false, false, true}));
    EXPECT_EQ(recorded, (std::vector<uint32_t>{9600, 9600, 9600, 57600}));
    EXPECT_EQ(sim::CallCount(sim::Call::SetBaudRate), 4u);
    EXPECT_EQ(sim::CallCount(sim::Call::OpenEx), 2u);

    uint8_t byte = 0x55;
    uint32_t written = 0;
    EXPECT_EQ(FT_Write(h, &byte, 1, &written), FT_OK);
    for (int i = 0; i < 5; ++i) EXPECT_NE(FT_Write(h, &byte, 1, &written), FT_OK);
    sim::RunFor(10);
    EXPECT_EQ(sim::ProgramWrites().size(), 1u) << "a failed write sends nothing";
    EXPECT_EQ(sim::LineLog().size(), 1u);
    EXPECT_STREQ(sim::CallName(sim::Call::GetDeviceInfo), "FT_GetDeviceInfo");
}

TEST_F(SimAdapter, WritesGoOutBackToBackAtTheLineRate) {
    OpenLine(4);
    sim::SetEcho(false);
    sim::RunFor(10);
    Write({1, 2, 3});
    Write({4, 5});
    uint32_t rx = 0, tx = 0, events = 0;
    ASSERT_EQ(FT_GetStatus(handle_, &rx, &tx, &events), FT_OK);
    EXPECT_EQ(tx, 5u);
    sim::RunFor(10);
    ASSERT_EQ(FT_GetStatus(handle_, &rx, &tx, &events), FT_OK);
    EXPECT_EQ(tx, 0u);
    EXPECT_EQ(rx, 0u) << "no echo";
    const std::vector<sim::LineByte>& log = sim::LineLog();
    ASSERT_EQ(log.size(), 5u);
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].value, i + 1);
        EXPECT_EQ(log[i].direction, sim::Direction::ToDevice);
        EXPECT_EQ(log[i].at_us, 10000 + (i + 1) * sim::ByteTimeNs / 1000) << "byte " << i;
    }
}

TEST_F(SimAdapter, BytesSentDuringTheBreakAreLost) {
    OpenLine(4);
    ASSERT_EQ(FT_SetBreakOn(handle_), FT_OK);
    EXPECT_TRUE(sim::Adapter().break_on);
    Write({0x11, 0x22, 0x33});
    sim::RunFor(5);
    ASSERT_EQ(FT_SetBreakOff(handle_), FT_OK);
    Write({0x44});
    const Bytes echo = Collect(10);
    EXPECT_EQ(echo, (Bytes{0x44}));
    ASSERT_EQ(sim::LineLog().size(), 1u);
    EXPECT_EQ(sim::LineLog()[0].value, 0x44);
}

TEST_F(SimAdapter, ByteFaultsActOnTheLineNotOnTheEcho) {
    OpenLine(4);
    int device = sim::AddModelDevice(sim::AlphaHwId, 0x0100);
    sim::ConnectDevice(device);
    const Bytes identify = sim::MakeRequest(0x31, 'I', {0x01}, 33);
    int to_device = 0;
    sim::SetByteFault([&](sim::Direction d, uint8_t& value) {
        if (d == sim::Direction::ToDevice && to_device++ == 20) value ^= 0x01;
        return true;
    });
    const Bytes reply = Transact(identify, 100);
    EXPECT_TRUE(reply.empty()) << "the damaged request is not answered";
    EXPECT_EQ(sim::Device(device).stats.dropped_crc, 1u);

    // Replies lose a byte on the way in; the echo comes through whole.
    sim::SetByteFault([](sim::Direction d, uint8_t& value) {
        (void)value;
        return d != sim::Direction::ToProgram;
    });
    Write(identify);
    const Bytes got = Collect(50);
    EXPECT_EQ(got, identify);
}
