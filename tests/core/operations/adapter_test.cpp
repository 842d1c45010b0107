// Finding, opening and configuring the adapter, the acquisition loop, the break
// pulse and the close, against the simulated FT232R.
#include <string>
#include <vector>

#include "core_fixture.h"
#include "design_numbers.h"
#include "tests/core/messages.h"

namespace {

using Rows = std::vector<std::string>;

class AdapterTest : public CoreTest {};

TEST_F(AdapterTest, NoDeviceAttached) {
    struct Case {
        int quiet;
        Rows log;
    };
    const Case cases[] = {
        {0, {msg::AdapterFailed, msg::InsertAdapter}},
        {1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quiet);
        sim::Reset();
        ResetProgramState();
        EXPECT_EQ(ConnectAdapter(c.quiet), 102);
        EXPECT_EQ(Adapter, nullptr);
        EXPECT_EQ(LogRows(), c.log);
        EXPECT_EQ(sim::CallCount(sim::Call::GetDeviceInfoList), 0u) << "no readiness wait";
        EXPECT_TRUE(sim::ComPortTouches().empty()) << "no sweep";
    }
}

TEST_F(AdapterTest, ListThatCannotBeBuiltGives101EvenWhenQuiet) {
    sim::PlugAdapter(true);
    for (int quiet : {0, 1}) {
        SCOPED_TRACE(quiet);
        StatusClear();
        ASSERT_EQ(ConnectAdapter(0), 0);
        ASSERT_NE(Adapter, nullptr);
        StatusClear();
        sim::FailCall(sim::Call::CreateDeviceInfoList, sim::CallCount(sim::Call::CreateDeviceInfoList));
        EXPECT_EQ(ConnectAdapter(quiet), 101);
        EXPECT_EQ(Adapter, nullptr) << "the open adapter was closed first";
        EXPECT_FALSE(sim::Adapter().open);
        EXPECT_EQ(LogRows(), Rows{msg::AdapterInvalid});
    }
}

// A COM port whose open takes a while (a Bluetooth serial port, say) makes each
// sweep that long, and the connection later, never failed: the sweep's result is
// not used.
TEST_F(AdapterTest, ReadinessWaitReadsAndSweepsUntilNodeZeroIsReady) {
    struct Case {
        int not_ready;
        uint32_t slow_port_ms;  // the open of COM7, in each sweep
        uint32_t reads, sweeps;
    };
    const Case cases[] = {{0, 0, 1, 0},    {1, 0, 2, 1},    {4, 0, 5, 4},    {9, 0, 10, 9},
                          {10, 0, 10, 10}, {25, 0, 10, 10}, {4, 2500, 5, 4}, {0, 2500, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.not_ready) + " reads not ready, COM7 " + std::to_string(c.slow_port_ms) + " ms");
        sim::Reset();
        ResetProgramState();
        sim::PlugAdapter(true);
        sim::SetListNotReady(c.not_ready);
        sim::SlowComPort("\\\\.\\COM7", c.slow_port_ms);
        const uint64_t start = sim::NowUs();
        EXPECT_EQ(ConnectAdapter(0), 0) << "the open is tried all the same";
        EXPECT_EQ(ElapsedMs(start), c.sweeps * c.slow_port_ms);
        EXPECT_EQ(sim::CallCount(sim::Call::GetDeviceInfoList), c.reads);
        ASSERT_EQ(sim::ComPortTouches().size(), c.sweeps * 255);
        if (c.sweeps > 0) {
            EXPECT_EQ(sim::ComPortTouches().front(), "\\\\.\\COM1");
            EXPECT_EQ(sim::ComPortTouches()[254], "\\\\.\\COM255");
        }
        EXPECT_EQ(sim::CallCount(sim::Call::OpenEx), 1u);
        EXPECT_EQ(LogRows(), Rows{msg::AdapterOk});
    }
}

// A PC with several FTDI devices: the library writes a node for every one of them
// (under the asan stage a room for fewer is a heap overflow), the readiness wait
// looks at node 0 whatever it is, and the open by description finds the adapter
// wherever it is listed, or nothing when it is not there.
TEST_F(AdapterTest, ConnectsWithOneTwoOrFourNodesListed) {
    using F = sim::Ftdi;
    struct Case {
        const char* name;
        std::vector<F> order;  // F::Adapter stands where the adapter is listed
        bool adapter_in;
        uint32_t nodes;
        uint32_t reads, sweeps;
    };
    const Case cases[] = {
        {"1 node, the adapter", {F::Adapter}, true, 1, 1, 0},
        {"1 node, the adapter absent", {F::OtherDevice}, false, 1, 1, 0},
        {"2 nodes, the adapter first", {F::Adapter, F::OtherDevice}, true, 2, 1, 0},
        {"2 nodes, the adapter last", {F::OtherDevice, F::Adapter}, true, 2, 1, 0},
        {"2 nodes, the adapter absent", {F::DualChannel}, false, 2, 1, 0},
        {"4 nodes, the adapter first", {F::Adapter, F::DualChannel, F::HeldElsewhere}, true, 4, 1, 0},
        {"4 nodes, the adapter last", {F::OtherDevice, F::DualChannel, F::Adapter}, true, 4, 1, 0},
        {"4 nodes, the adapter absent", {F::OtherDevice, F::DualChannel, F::HeldElsewhere}, false, 4, 1, 0},
        // A device that another program holds shows a device ID of 0 at node 0,
        // as a driver that is not ready does: the wait reads and sweeps ten times.
        {"4 nodes, one held by another program first, the adapter last",
         {F::HeldElsewhere, F::DualChannel, F::Adapter}, true, 4, 10, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        ResetProgramState();
        sim::ListFtdiDevices(c.order);
        sim::PlugAdapter(c.adapter_in);
        EXPECT_EQ(ConnectAdapter(0), c.adapter_in ? 0 : 102);
        EXPECT_EQ(sim::Adapter().open, c.adapter_in);
        const Rows log = c.adapter_in ? Rows{msg::AdapterOk} : Rows{msg::AdapterFailed, msg::InsertAdapter};
        EXPECT_EQ(LogRows(), log);
        EXPECT_EQ(sim::CallCount(sim::Call::GetDeviceInfoList), c.reads);
        EXPECT_EQ(sim::ComPortTouches().size(), c.sweeps * 255u);
        EXPECT_EQ(sim::FtdiOpens(F::OtherDevice) + sim::FtdiOpens(F::DualChannel) + sim::FtdiOpens(F::HeldElsewhere),
                  0u)
            << "only an FT232R USB UART is opened";
        uint32_t listed = 0;
        ASSERT_EQ(FT_CreateDeviceInfoList(&listed), FT_OK);
        EXPECT_EQ(listed, c.nodes) << "the nodes the library wrote each time";
    }
}

// The list made again after a sweep cannot be made: the library keeps its last
// list of four nodes, and the program knows no count to take room for. The wait
// ends there and the open follows; a read into a room taken for no count would
// have the library write its four nodes where there is no room at all.
TEST_F(AdapterTest, FailedListCreationInTheWaitEndsItBeforeTheNextRead) {
    sim::ListFtdiDevices({sim::Ftdi::Adapter, sim::Ftdi::DualChannel, sim::Ftdi::OtherDevice});
    sim::PlugAdapter(true);
    sim::SetListNotReady(3);
    sim::FailCall(sim::Call::CreateDeviceInfoList, 1);
    EXPECT_EQ(ConnectAdapter(0), 0);
    EXPECT_EQ(sim::CallCount(sim::Call::GetDeviceInfoList), 1u);
    EXPECT_EQ(sim::ComPortTouches().size(), 255u) << "one sweep, then the list could not be made";
    EXPECT_EQ(sim::CallCount(sim::Call::OpenEx), 1u);
    EXPECT_EQ(LogRows(), Rows{msg::AdapterOk});
}

TEST_F(AdapterTest, FailedListReadIsReportedAndTheWaitGoesOn) {
    sim::PlugAdapter(true);
    sim::FailCall(sim::Call::GetDeviceInfoList, 0);
    EXPECT_EQ(ConnectAdapter(0), 0);
    EXPECT_EQ(LogRows(), (Rows{msg::DeviceListError, msg::AdapterOk}));
}

TEST_F(AdapterTest, OpenFailsLoudAndQuiet) {
    sim::PlugAdapter(true);
    sim::FailCall(sim::Call::OpenEx, 0, -1);
    EXPECT_EQ(ConnectAdapter(0), 102);
    EXPECT_EQ(LogRows(), (Rows{msg::AdapterFailed, msg::InsertAdapter}));
    StatusClear();
    EXPECT_EQ(ConnectAdapter(1), 102);
    EXPECT_EQ(LogRows(), Rows{});
    EXPECT_EQ(Adapter, nullptr);
}

// Every setting the adapter is given on its way to a prepared line, each against
// the design's value: the open, the line settings of the connection and the
// latency and character settings that the cycle makes after it.
TEST_F(AdapterTest, ConnectionSetsTheLineAndClearsTheFaultCount) {
    sim::PlugAdapter(true);
    LinkFault = 5;
    ASSERT_EQ(ConnectAdapter(0), 0);
    EXPECT_TRUE(sim::Adapter().open);
    EXPECT_EQ(LinkFault, 0u);
    EXPECT_EQ(SetAdapterLatency(), 0);
    EXPECT_EQ(SetAdapterChars(), 0);

    const sim::AdapterSettings& line = sim::Adapter();
    struct Setting {
        const char* name;
        uint32_t given, design;
    };
    const Setting settings[] = {
        {"open flags", line.open_flags, design::OpenByDescriptionFlag},
        {"baud rate", line.baud, design::BaudRate},
        {"word length", line.word_length, design::WordLength},
        {"stop bits", line.stop_bits, design::StopBitsOne},
        {"parity", line.parity, design::ParityNone},
        {"flow control", line.flow, design::FlowNone},
        {"XON character", line.xon, design::FlowXon},
        {"XOFF character", line.xoff, design::FlowXoff},
        {"latency timer", line.latency_ms, design::LatencyTimerMs},
        {"event character", line.event_char, design::EventChar},
        {"event character enable", line.event_enable_arg, design::EventCharEnable},
        {"error character", line.error_char, design::ErrorChar},
        {"error character enable", line.error_enable_arg, design::ErrorCharEnable},
    };
    for (const Setting& s : settings) EXPECT_EQ(s.given, s.design) << s.name;
    // Each setting is given once, on the one open.
    for (sim::Call call : {sim::Call::OpenEx, sim::Call::SetFlowControl, sim::Call::SetDataCharacteristics,
                           sim::Call::SetBaudRate, sim::Call::SetLatencyTimer, sim::Call::SetChars}) {
        EXPECT_EQ(sim::CallCount(call), 1u) << sim::CallName(call);
    }
}

// A refused setting leaves its message and never fails the connection; the
// latency and character settings report it with 2.
TEST_F(AdapterTest, EachRefusedSettingLeavesItsMessage) {
    enum class Step { Connect, Latency, Chars };
    struct Case {
        sim::Call call;
        Step step;
        const char* message;
    };
    const Case cases[] = {
        {sim::Call::SetFlowControl, Step::Connect, msg::FlowControlFailed},
        {sim::Call::SetDataCharacteristics, Step::Connect, msg::DataCharacteristicsFailed},
        {sim::Call::SetBaudRate, Step::Connect, msg::BaudRateFailed},
        {sim::Call::SetLatencyTimer, Step::Latency, msg::LatencyTimerFailed},
        {sim::Call::SetChars, Step::Chars, msg::CharsFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        sim::Reset();
        ResetProgramState();
        sim::PlugAdapter(true);
        sim::FailCall(c.call, 0);
        Rows expected;
        if (c.step == Step::Connect) expected.push_back(c.message);
        expected.push_back(msg::AdapterOk);
        EXPECT_EQ(ConnectAdapter(1), 0);
        EXPECT_NE(Adapter, nullptr);
        EXPECT_EQ(LinkFault, 0u);
        EXPECT_EQ(SetAdapterLatency(), c.step == Step::Latency ? 2 : 0);
        EXPECT_EQ(SetAdapterChars(), c.step == Step::Chars ? 2 : 0);
        if (c.step != Step::Connect) expected.push_back(c.message);
        EXPECT_EQ(LogRows(), expected);
    }
}

TEST_F(AdapterTest, ReconnectClosesFirstAndAFailedReopenLeavesNone) {
    sim::PlugAdapter(true);
    ASSERT_EQ(ConnectAdapter(0), 0);
    ASSERT_EQ(ConnectAdapter(0), 0);
    EXPECT_EQ(sim::Adapter().closes, 1u);
    EXPECT_EQ(sim::Adapter().opens, 2u);

    sim::FailCall(sim::Call::OpenEx, sim::CallCount(sim::Call::OpenEx));
    EXPECT_EQ(ConnectAdapter(0), 102);
    EXPECT_EQ(Adapter, nullptr);
    EXPECT_EQ(sim::Adapter().closes, 2u);
    EXPECT_FALSE(sim::Adapter().open);
}

// Also when the tick counter wraps round during the quiet attempts: the round is
// a difference of ticks.
TEST_F(AdapterTest, AcquireOpensAnAdapterPluggedInDuringTheQuietAttempts) {
    for (const uint32_t ms_before_wrap : {0u, 6000u}) {
        SCOPED_TRACE(ms_before_wrap);
        sim::Reset();
        ResetProgramState();
        if (ms_before_wrap != 0) sim::SetTickBase(0u - ms_before_wrap);
        sim::At(7250 * 1000, [] { sim::PlugAdapter(true); });
        sim::SetTimeLimitMs(60000);
        AcquireAdapter();
        EXPECT_NE(Adapter, nullptr);
        EXPECT_TRUE(sim::Adapter().open);
        EXPECT_EQ(LogRows(), Rows{msg::AdapterOk}) << "cleared, then the loud attempt";
        // Found by the first quiet attempt after it was plugged: they come every
        // 100 ms, from the start of the round at 5 s.
        EXPECT_EQ(sim::NowUs(), 7300u * 1000);
        EXPECT_EQ(sim::Adapter().opens, 2u) << "the quiet open, then the loud one";
    }
}

TEST_F(AdapterTest, AcquireWithoutAdapterShowsTheFailureAgainEveryFiveSeconds) {
    MainWindow = reinterpret_cast<void*>(0x1);
    std::vector<std::pair<uint64_t, Rows>> samples;
    for (uint64_t t = 50; t < 16000; t += 250) {
        sim::At(t * 1000, [&samples, t] {
            const StatusLogState log = StatusSnapshot();
            Rows rows;
            for (const auto& line : log.lines) {
                if (line[0] != '\0') rows.emplace_back(line);
            }
            samples.emplace_back(t, rows);
        });
    }
    sim::SetTimeLimitMs(16000);
    const uint32_t repaints = sim::RepaintRequests();
    EXPECT_THROW(AcquireAdapter(), sim::TimeLimitReached);
    for (const auto& [t, rows] : samples) {
        SCOPED_TRACE(t);
        EXPECT_EQ(rows, (Rows{msg::AdapterFailed, msg::InsertAdapter}));
    }
    // One clear and two lines per round: rounds begin at 0, 5, 10 and 15 s.
    EXPECT_EQ(sim::RepaintRequests() - repaints, 4u * 3);
    EXPECT_EQ(Adapter, nullptr);
}

TEST_F(AdapterTest, BreakPulseAndCloseWithoutAdapterMakeNoCall) {
    const uint64_t start = sim::NowUs();
    BreakPulse();
    CloseAdapter();
    EXPECT_EQ(ElapsedMs(start), 20u) << "the pulse still waits its 20 ms";
    EXPECT_EQ(sim::CallCount(sim::Call::SetBreakOn), 0u);
    EXPECT_EQ(sim::CallCount(sim::Call::SetBreakOff), 0u);
    EXPECT_EQ(sim::CallCount(sim::Call::Close), 0u);
}

TEST_F(AdapterTest, BreakPulseHoldsTheBreakFor20Ms) {
    sim::PlugAdapter(true);
    ASSERT_EQ(ConnectAdapter(0), 0);
    bool on_midway = false;
    sim::At(sim::NowUs() + 10 * 1000, [&] { on_midway = sim::Adapter().break_on; });
    BreakPulse();
    EXPECT_TRUE(on_midway);
    EXPECT_FALSE(sim::Adapter().break_on);
    CloseAdapter();
    EXPECT_EQ(Adapter, nullptr);
    EXPECT_FALSE(sim::Adapter().open);
}

// The library's read, with no time-outs set, returns only once it has all it
// asked for: the program asks for no more than the receive queue has just
// counted, so each read returns at once, whatever room the caller gives. Asked
// for its room instead, a read waits for bytes that may never come: in the
// simulation a hang naming the read, on a bench "Device searching..." for good.
TEST_F(AdapterTest, ReadWaitingTakesAtOnceWhatIsQueuedUpToItsRoom) {
    struct Case {
        uint32_t queued, room;
        uint32_t got, reads;  // the bytes taken, and the library's reads made
    };
    const Case cases[] = {{0, 260, 0, 0}, {5, 260, 5, 1}, {5, 1, 1, 1}, {5, 5, 5, 1}, {300, 260, 260, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.queued) + " queued, room " + std::to_string(c.room));
        sim::Reset();
        ResetProgramState();
        OpenPreparedAdapter();
        sim::InjectToProgram(sim::NowUs(), sim::Bytes(c.queued, 0x41));
        sim::RunFor(100);
        const uint64_t start = sim::NowUs();
        const uint32_t reads = sim::CallCount(sim::Call::Read);
        std::vector<uint8_t> buffer(c.room);
        EXPECT_EQ(ReadWaiting(buffer.data(), c.room), c.got);
        EXPECT_EQ(sim::NowUs(), start) << "the read waited";
        EXPECT_EQ(sim::CallCount(sim::Call::Read) - reads, c.reads);
        uint32_t rx = 0, tx = 0, events = 0;
        ASSERT_EQ(FT_GetStatus(Adapter, &rx, &tx, &events), FT_OK);
        EXPECT_EQ(rx, c.queued - c.got) << "what is left stays queued";
    }
}

}  // namespace
