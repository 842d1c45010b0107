// Device detection by the repeated probe, the single presence check and the wait
// for the device's removal, on streams played on the simulated line.
#include <iterator>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "design_numbers.h"
#include "tests/core/messages.h"

namespace {

using sim::Bytes;
using Rows = std::vector<std::string>;

const Bytes Answer = {0xAC, 0x3A};

// A wait without a detection ends in the first pass (a probe and its 6 ms) that
// ends 2.5 s or more after the wait began.
constexpr uint32_t DetectionWaitEndMs =
    (design::DetectionWaitMs + design::ProbeRhythmMs - 1) / design::ProbeRhythmMs * design::ProbeRhythmMs;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class DetectionTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        OpenPreparedAdapter();
        // Answers played by hand: no echo to interleave with them, and a short
        // latency so that what is sent arrives within the probe's pause.
        sim::SetEcho(false);
        FT_SetLatencyTimer(Adapter, 1);
    }
    // A fresh world and a program as at start, for each case of a table.
    void Restart() { SetUp(); }
    static uint32_t Writes() { return static_cast<uint32_t>(sim::ProgramWrites().size()); }
    static Bytes Repeat(const Bytes& bytes, int times) {
        Bytes out;
        for (int i = 0; i < times; ++i) out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    }
};

// The answers of a case, each played when the program makes its nth write (1 is
// the first probe), after_us later.
struct Played {
    size_t at_write;
    uint32_t after_us;
    Bytes bytes;
};

TEST_F(DetectionTest, AnswersCountAsWholePairsInOneReadUntilTheFourth) {
    struct Case {
        const char* name;
        std::vector<Played> played;
        int32_t result;
        uint32_t writes;
        uint32_t answers;
        uint32_t elapsed_ms;
    };
    const Case cases[] = {
        {"four answers in one read detect in the first pass", {{1, 0, Repeat(Answer, 4)}}, 0, 1, 4,
         design::ProbeRhythmMs},
        {"answers count one by one across reads", {{1, 0, Answer}, {2, 0, Answer}, {3, 0, Answer}, {4, 0, Answer}},
         0, 4, 4, 4 * design::ProbeRhythmMs},
        {"a pair split across two reads does not count", {{1, 1000, {0xAC}}, {1, 9000, {0x3A}}}, 1,
         DetectionWaitEndMs / design::ProbeRhythmMs, 0, DetectionWaitEndMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        const std::vector<Played>& played = c.played;
        sim::OnProgramWrite([&played](const Bytes&) {
            for (const Played& p : played) {
                if (sim::ProgramWrites().size() == p.at_write) sim::InjectToProgram(sim::NowUs() + p.after_us, p.bytes);
            }
        });
        const uint64_t start = sim::NowUs();
        EXPECT_EQ(DetectionWait(), c.result);
        EXPECT_EQ(Writes(), c.writes);
        EXPECT_EQ(AnswerCount, c.answers);
        EXPECT_EQ(ElapsedMs(start), c.elapsed_ms);
    }
}

// The notice turns every half second of a wait without answers, the first one
// half a second into it, starting from the spinner of a new process; the spinner
// goes on where the last wait left it, and the wait's first notice comes half a
// second into each wait. Two waits in a row, the row of the notice looked at
// between the notices.
TEST_F(DetectionTest, NoticesTurnEveryHalfSecondAndGoOnFromOneWaitToTheNext) {
    const uint32_t second = DetectionWaitEndMs;  // when the second wait begins
    struct Look {
        uint32_t at_ms;
        std::string line;  // the row of the notice
        const char* why;
    };
    const Look looks[] = {
        {400, "", "no notice before half a second"},
        {600, msg::Reconnect('-'), "the first notice of a new process"},
        {1100, msg::Reconnect('\\'), "the second"},
        {1600, msg::Reconnect('|'), "the third"},
        {2100, msg::Reconnect('/'), "the fourth"},
        {2450, msg::Reconnect('/'), "no fifth before 2.5 s"},
        {second + 50, msg::Reconnect('-'), "the fifth came in the pass that ended the first wait"},
        {second + 450, msg::Reconnect('-'), "the second wait's first notice not before its half second"},
        {second + 600, msg::Reconnect('\\'), "the second wait's first notice is the one after the first's last"},
        {second + 1100, msg::Reconnect('|'), "the second wait's second"},
        {second + 1600, msg::Reconnect('/'), "its third"},
        {second + 2100, msg::Reconnect('-'), "its fourth"},
        {second + 2450, msg::Reconnect('-'), "no fifth before its 2.5 s"},
    };
    std::vector<std::string> seen(std::size(looks));
    for (size_t k = 0; k < std::size(looks); ++k) {
        sim::At(sim::NowUs() + looks[k].at_ms * 1000ull, [&seen, k] { seen[k] = StatusSnapshot().lines[1]; });
    }
    EXPECT_EQ(DetectDevice(2), 1);
    for (size_t k = 0; k < std::size(looks); ++k) {
        EXPECT_EQ(seen[k], looks[k].line) << "at " << looks[k].at_ms << " ms: " << looks[k].why;
    }
    // The tenth notice came in the pass that ended the second wait, and "Device
    // not detected." took its row at once.
    EXPECT_EQ(SpinnerIndex, 2);
    EXPECT_EQ(LogRows(), (Rows{msg::Searching, msg::NotDetected}));
}

TEST_F(DetectionTest, AnswersLessThanHalfASecondApartKeepTheNoticeAway) {
    for (uint32_t t : {300u, 700u, 1100u}) sim::InjectToProgram(sim::NowUs() + t * 1000ull, Answer);
    uint32_t notices = 0;
    int32_t last = SpinnerIndex;
    for (uint32_t t = 10; t < 2500; t += 10) {
        sim::At(sim::NowUs() + t * 1000ull, [&] {
            if (SpinnerIndex != last) ++notices;
            last = SpinnerIndex;
        });
    }
    const uint64_t start = sim::NowUs();
    EXPECT_EQ(DetectionWait(), 1);
    EXPECT_EQ(AnswerCount, 3u);
    EXPECT_EQ(ElapsedMs(start), DetectionWaitEndMs);
    // Nothing before 1600 ms (the last answer plus 500 ms), then 1600 and 2100.
    EXPECT_EQ(notices, 2u);
}

// Each wait counts its own answers: three in the first wait and one in the next
// do not detect the device.
TEST_F(DetectionTest, EachWaitCountsItsAnswersAfresh) {
    // The first wait runs from 0 to about 2.5 s, the second after it.
    for (uint32_t t : {300u, 700u, 1100u, 2800u}) sim::InjectToProgram(sim::NowUs() + t * 1000ull, Answer);
    EXPECT_EQ(DetectDevice(2), 1);
    EXPECT_EQ(AnswerCount, 1u) << "the second wait saw the fourth answer alone";
    EXPECT_EQ(LogRows(), (Rows{msg::Searching, msg::NotDetected}));
}

TEST_F(DetectionTest, AttemptsBelowOneStillRunOneWait) {
    for (int32_t attempts : {0, -3, 1}) {
        SCOPED_TRACE(attempts);
        StatusClear();
        const uint64_t start = sim::NowUs();
        EXPECT_EQ(DetectDevice(attempts), 1);
        EXPECT_EQ(ElapsedMs(start), DetectionWaitEndMs);
    }
}

TEST_F(DetectionTest, UnpluggedAdapterEndsEveryWaitAtOnce) {
    sim::At(sim::NowUs() + 100 * 1000, [] { sim::PlugAdapter(false); });
    const uint64_t start = sim::NowUs();
    EXPECT_EQ(DetectDevice(10), 1);
    EXPECT_EQ(LinkFault, 1u);
    EXPECT_LT(ElapsedMs(start), 300u) << "not ten waits of 2.5 s";
    EXPECT_EQ(LogRows().back(), msg::NotDetected);
}

TEST_F(DetectionTest, ProbeOnceNeedsBothBytesWithinItsPause) {
    struct Case {
        const char* name;
        Bytes queued;  // waiting in the receive queue before the probe
        std::vector<std::pair<uint32_t, Bytes>> answers;
        int32_t result;
    };
    // Each case leaves what came after the probe's pause in the queue for the
    // next one: the probe's own drain has to clear it.
    const Case cases[] = {
        {"whole answer", {}, {{1, Answer}}, 0},
        {"nothing", {}, {}, 1},
        {"only AC within 20 ms", {}, {{1, {0xAC}}, {30, {0x3A}}}, 1},
        {"answer among other bytes", {}, {{1, {0x00, 0xAC, 0x3A, 0x11}}}, 0},
        {"a stale answer queued before the probe, nothing after it", Answer, {}, 1},
        {"stale answers and more bytes queued", Repeat(Answer, 3) + Bytes{0xAC}, {{25, Answer}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.queued.empty()) sim::InjectToProgram(sim::NowUs(), c.queued);
        sim::RunFor(100);
        const auto answers = c.answers;
        sim::OnProgramWrite([answers](const Bytes&) {
            for (const auto& [delay, bytes] : answers) {
                sim::InjectToProgram(sim::NowUs() + delay * 1000ull, bytes);
            }
        });
        EXPECT_EQ(ProbeOnce(), c.result);
        ASSERT_EQ(RequestBuffer.count, 5u);
        EXPECT_EQ(Bytes(RequestBuffer.bytes, RequestBuffer.bytes + 5),
                  (Bytes{0x35, 0x3A, 0xF0, 0x01, 0x64}));
        sim::OnProgramWrite(nullptr);
    }
}

TEST_F(DetectionTest, RemovalWaitRestartsAfterAnAnswerAndEndsAfterThreeSilentProbes) {
    // Answers only the second probe of the wait.
    sim::OnProgramWrite([](const Bytes&) {
        if (sim::ProgramWrites().size() == 2) sim::InjectToProgram(sim::NowUs(), Answer);
    });
    const uint64_t start = sim::NowUs();
    AwaitDeviceRemoval();
    EXPECT_EQ(Writes(), 5u);
    // 100 ms, two probes of 20 ms, 100 ms again, three silent probes.
    EXPECT_EQ(ElapsedMs(start), 100u + 2 * 20 + 100 + 3 * 20);
}

TEST_F(DetectionTest, RemovalWaitFollowsARealDeviceUntilItIsUnplugged) {
    sim::SetEcho(true);
    const int device = sim::AddModelDevice(sim::AlphaHwId, 0x0130);
    sim::ConnectDevice(device);
    sim::At(sim::NowUs() + 4000 * 1000ull, [device] { sim::DisconnectDevice(device); });
    sim::SetTimeLimitMs(60000);
    const uint64_t start = sim::NowUs();
    AwaitDeviceRemoval();
    EXPECT_GE(ElapsedMs(start), 4000u + 3 * 20);
    EXPECT_LT(ElapsedMs(start), 4000u + 100 + 4 * 20 + 10);
}

TEST_F(DetectionTest, ARealDeviceIsDetectedAfterPowerOn) {
    sim::SetEcho(true);
    const int device = sim::AddModelDevice(sim::AlphaHwId, 0x0130);
    sim::At(sim::NowUs() + 1200 * 1000ull, [device] { sim::ConnectDevice(device); });
    EXPECT_EQ(DetectDevice(10), 0);
    EXPECT_EQ(LogRows(), (Rows{msg::Searching, msg::Detected}));
    EXPECT_EQ(sim::Device(device).state, sim::BootState::Held);
}

// The waits measure time as differences of the tick count, so they last as long
// when the counter wraps round in their middle: the detection wait ends in the
// first pass that ends 2.5 s or more after its start, with its five notices, and
// the removal wait takes its pauses and probes as always.
TEST_F(DetectionTest, WaitsHoldAcrossTheTickCounterWrap) {
    constexpr uint32_t RemovalTime = design::RemovalPauseMs + design::RemovalSilentProbes * design::ProbeAnswerMs;
    for (const uint32_t ms_before_wrap : {0u, 1000u, 50u}) {
        SCOPED_TRACE(ms_before_wrap);
        sim::Reset();
        ResetProgramState();
        if (ms_before_wrap != 0) sim::SetTickBase(0u - ms_before_wrap);
        OpenPreparedAdapter();
        sim::SetEcho(false);

        uint64_t start = sim::NowUs();
        EXPECT_EQ(DetectionWait(), 1);
        EXPECT_EQ(ElapsedMs(start), DetectionWaitEndMs);
        EXPECT_EQ(SpinnerIndex, 1) << "five notices";

        start = sim::NowUs();
        AwaitDeviceRemoval();
        EXPECT_EQ(ElapsedMs(start), RemovalTime);
    }
}

}  // namespace
