// Image programming: the frames played with their attempts and pauses, the
// progress line, the closing frame held back and sent afterwards; against a
// simulated NorvikAlpha and against replies played by hand for made-up streams.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "design_numbers.h"
#include "update_fixture.h"
#include "tests/core/messages.h"

namespace {

using namespace update_test;

// What the log saw between two writes of the program: how many log writes there
// were since the previous observation, and the current line at the end of them.
struct Observation {
    uint32_t writes;
    std::string line;
};
bool operator==(const Observation& a, const Observation& b) { return a.writes == b.writes && a.line == b.line; }
std::ostream& operator<<(std::ostream& out, const Observation& o) {
    return out << o.writes << " log writes, then \"" << o.line << "\"";
}

// How a hand-played device answers one written request.
struct Answer {
    char tag;  // the reply tag's digit; 0: no reply
    bool echo = true;
    char letter = 'R';  // the tag's first byte
};

class ProgrammingTest : public UpdateTest {
protected:
    void Prepare() override {
        observations_.clear();
        tracing_ = false;
        OnWrite([this](const Bytes&) {
            if (tracing_) Observe();
        });
        OpenPreparedAdapter();
        sim::SetTimeLimitMs(600000);
    }

    // A simulated device of the model, held in its bootloader, its identity read.
    int HeldDevice(uint16_t hw_id, uint16_t s_version) {
        const int id = sim::AddModelDevice(hw_id, s_version);
        sim::ConnectDevice(id);
        ProbeOnce();
        EXPECT_EQ(QueryIdentity(), 0);
        StatusClear();
        return id;
    }

    // From now on every write of the program records an observation.
    void StartTrace() {
        repaints_ = sim::RepaintRequests();
        tracing_ = true;
    }
    void Observe() {
        const uint32_t repaints = sim::RepaintRequests();
        observations_.push_back({repaints - repaints_, CurrentLine()});
        repaints_ = repaints;
    }

    // A made-up package in slot 0 and a device that it fits.
    void UseStream(const Bytes& stream) {
        // Zeros behind the end entry: a walk that misreads a length ends there.
        made_.Set(0, "Testo", ImageHeader(0x01, 0x7001, 0x0001, 0x0200) + stream + Bytes(8192, 0x00),
                  0x03, 0x02);
        made_.Use();
        DeviceIdentity = {0x7001, 0x0001, 0x0100, 1, 2};
    }

    // Answers every request but the probe after its echo, as plan says.
    void AnswerWith(std::function<Answer(const Bytes& written)> plan) {
        OnWrite([plan](const Bytes& written) {
            if (IsProbe(written)) return;
            const Answer answer = plan(written);
            sim::SetEcho(answer.echo);
            if (answer.tag == 0) return;
            const uint64_t echo_done = sim::NowUs() + written.size() * sim::ByteTimeNs / 1000 + 1000;
            sim::InjectToProgram(echo_done, sim::MakeReply(written[1], {static_cast<uint8_t>(answer.letter),
                                                                         static_cast<uint8_t>(answer.tag)}));
        });
    }
    // The tags that a device gives when all goes well.
    void AnswerAsDevice() {
        AnswerWith([](const Bytes& written) {
            const uint8_t command = written[2];
            return Answer{command == 'E' ? '5' : command == 'A' ? '6' : '8'};
        });
    }

    static std::vector<Bytes> WrittenSince(size_t from) {
        std::vector<Bytes> written;
        const auto& writes = sim::ProgramWrites();
        for (size_t k = from; k < writes.size(); ++k) written.push_back(writes[k].bytes);
        return written;
    }
    // The last byte that reached the adapter from the device side before at_us.
    static uint64_t LastReplyByteBefore(uint64_t at_us) {
        uint64_t last = 0;
        for (const auto& byte : sim::LineLog()) {
            if (byte.direction == sim::Direction::ToProgram && byte.at_us < at_us) last = byte.at_us;
        }
        return last;
    }
    static Bytes Deferred() { return Bytes(DeferredFrame.bytes, DeferredFrame.bytes + DeferredFrame.length); }
    // Holds a closing frame back, as the programming pass leaves it.
    static void Defer(const Bytes& frame) {
        std::memcpy(DeferredFrame.bytes, frame.data(), frame.size());
        DeferredFrame.length = static_cast<uint32_t>(frame.size());
    }

    MadeCatalogue made_;
    std::vector<Observation> observations_;
    bool tracing_ = false;
    uint32_t repaints_ = 0;
};

TEST_F(ProgrammingTest, BuiltInImageOnANorvikAlpha) {
    const int id = HeldDevice(sim::AlphaHwId, 0x0130);
    const std::vector<StreamEntry> entries = WalkImage(BuiltInCatalogue.image[0]);
    ASSERT_EQ(entries.size(), 227u);
    const size_t frames_before = sim::DeviceFrames(id).size();
    const size_t writes_before = sim::ProgramWrites().size();

    StartTrace();
    EXPECT_EQ(ProgramImage(), 0);
    Observe();

    // Every frame but the closing one, once each and in order; the closing frame
    // held back.
    std::vector<Bytes> expected;
    for (size_t k = 0; k + 1 < entries.size(); ++k) expected.push_back(entries[k].payload);
    EXPECT_EQ(WrittenSince(writes_before), expected);
    EXPECT_EQ(FramesOf(id, frames_before), expected);
    EXPECT_EQ(entries.back().type, 3);
    EXPECT_EQ(Deferred(), entries.back().payload);

    // One observation at each of the 226 writes, and one at the end. Before the
    // first frame: the package line, the blank line and 0 %.
    ASSERT_EQ(observations_.size(), 227u);
    EXPECT_EQ(observations_[0].writes, 3u);
    EXPECT_EQ(observations_[0].line, ProgressLine(0));
    // Observation e + 1 holds what was drawn after entry e.
    std::vector<int> drawn_after(227, -1);
    for (size_t w = 1; w < observations_.size(); ++w) {
        SCOPED_TRACE("after entry " + std::to_string(w - 1));
        const Observation& seen = observations_[w];
        if (w + 1 < observations_.size()) {
            ASSERT_LE(seen.writes, 1u) << "at most one percentage per entry";
            if (seen.writes == 1) {
                ASSERT_EQ(std::sscanf(seen.line.c_str(), "Programming, please wait (%d%%)", &drawn_after[w - 1]), 1);
            }
        }
    }
    EXPECT_EQ(drawn_after[0], 0) << "0 is drawn again after the first entry";
    EXPECT_EQ(drawn_after[1], -1);
    EXPECT_EQ(drawn_after[2], 1);
    EXPECT_EQ(drawn_after[112], -1);
    EXPECT_EQ(drawn_after[113], 50);
    EXPECT_EQ(drawn_after[224], 99);
    std::vector<int> percents;
    for (int p : drawn_after)
        if (p >= 0) percents.push_back(p);
    std::vector<int> each_once;
    for (int p = 0; p < 100; ++p) each_once.push_back(p);
    EXPECT_EQ(percents, each_once);
    // After the last two entries only the 100 % line at the end.
    EXPECT_EQ(observations_.back().writes, 1u);
    EXPECT_EQ(LogRows(), (Rows{msg::Chosen("NorvikAlpha", 0x0107), "", ProgressLine(100)}));

    EXPECT_EQ(sim::Device(id).identity.s_version, 0x0130) << "not active before the closing frame";
    const size_t closing_from = sim::ProgramWrites().size();
    EXPECT_EQ(SendClosingFrame(), 0);
    EXPECT_EQ(WrittenSince(closing_from), std::vector<Bytes>{entries.back().payload});
    const sim::DeviceView& device = sim::Device(id);
    EXPECT_EQ(device.flash, sim::ModelApplication(0x06F1, 0x0204));
    EXPECT_EQ(device.identity.s_version, 0x013F);
    EXPECT_TRUE(device.application_valid);
    EXPECT_EQ(device.stats.activations, 1u);
    EXPECT_EQ(LogRows(), (Rows{msg::Chosen("NorvikAlpha", 0x0107), "", ProgressLine(100)})) << "nothing logged";
}

// Streams of made-up entries, each played whole: the frames sent, and what the
// log saw before the first write, at each further write and at the end (how many
// log writes, and the line then). Before the first frame come the package line,
// the blank line and 0 %; a percentage is drawn after the entry that reaches it,
// so that fewer than a hundred entries draw several after one, and an entry
// passed over draws none; 100 % comes at the end.
TEST_F(ProgrammingTest, ProgressOfAStreamByItsEntries) {
    const Bytes w10 = SmallFrame(0x10, 'W'), w11 = SmallFrame(0x11, 'W'), w12 = SmallFrame(0x12, 'W');
    Bytes types_six_to_fifteen;
    const uint16_t length_bits[] = {0xFFF, 0x0A0, 0x001, 0x100, 0x0AA, 0xF00, 0x123, 0x0FF, 0x800, 0x7FF};
    for (uint8_t type = 6; type <= 15; ++type) {
        types_six_to_fifteen = types_six_to_fifteen + HeaderOnly(type, length_bits[type - 6]);
    }
    // Entries 1 to 4098 passed over, so that entry 4099 is a frame and the frame
    // in entry 4100 lies beyond the limit.
    Bytes passed_over_4098;
    for (int k = 1; k < 4099; ++k) {
        passed_over_4098 =
            passed_over_4098 + HeaderOnly(static_cast<uint8_t>(6 + k % 10), static_cast<uint16_t>(k & 0xFFF));
    }
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> sent;
        std::vector<Observation> seen;
    };
    const Case cases[] = {
        {"empty stream: 0 and 100 % at once, nothing sent", EndEntry(), {}, {{4, ProgressLine(100)}}},
        {"three entries: 0 to 33 % after the first, 34 to 66 % after the second, 67 to 99 % after the third",
         Entry(1, w10) + Entry(1, w11) + Entry(1, w12) + EndEntry(),
         {w10, w11, w12},
         {{3, ProgressLine(0)}, {34, ProgressLine(33)}, {33, ProgressLine(66)}, {34, ProgressLine(100)}}},
        {"types 6 to 15 are two bytes each and count without drawing: 0 to 8 % after the first of twelve, "
         "9 to 99 % after the last",
         Entry(1, w10) + types_six_to_fifteen + Entry(1, w11) + EndEntry(),
         {w10, w11},
         {{3, ProgressLine(0)}, {9, ProgressLine(8)}, {92, ProgressLine(100)}}},
        {"only the first 4100 entries are played: 0 % again after the first, 1 to 99 % after entry 4099",
         Entry(1, w10) + passed_over_4098 + Entry(1, w11) + Entry(1, w12) + EndEntry(),
         {w10, w11},
         {{3, ProgressLine(0)}, {1, ProgressLine(0)}, {100, ProgressLine(100)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        UseStream(c.stream);
        AnswerAsDevice();
        StartTrace();
        EXPECT_EQ(ProgramImage(), 0);
        Observe();
        EXPECT_EQ(WrittenSince(0), c.sent);
        EXPECT_EQ(observations_, c.seen);
        EXPECT_EQ(LogRows(), (Rows{"Testo ver. 02.03", "", ProgressLine(100)}));
        // None of these streams holds a closing frame: there is none to send.
        EXPECT_EQ(DeferredFrame.length, 0u);
        EXPECT_EQ(SendClosingFrame(), 0);
        EXPECT_EQ(WrittenSince(0), c.sent);
    }
}

TEST_F(ProgrammingTest, TypeFourEntryEndsTheProgrammingAsASuccess) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> sent;
        std::string last_line;
    };
    const Case cases[] = {
        {"after one frame",
         Entry(1, SmallFrame(0x10, 'W')) + Entry(4, SmallFrame(0x11, 'W')) + Entry(1, SmallFrame(0x12, 'W')) +
             Entry(3, SmallFrame(0x13, 'A')) + EndEntry(),
         {SmallFrame(0x10, 'W')},
         ProgressLine(24)},
        {"first entry", Entry(4, Bytes{}) + Entry(1, SmallFrame(0x12, 'W')) + EndEntry(), {}, ProgressLine(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        UseStream(c.stream);
        AnswerAsDevice();
        EXPECT_EQ(ProgramImage(), 0);
        EXPECT_EQ(WrittenSince(0), c.sent);
        // No 100 % line: the progress stays where the last frame left it.
        EXPECT_EQ(LogRows(), (Rows{"Testo ver. 02.03", "", c.last_line}));
        EXPECT_EQ(DeferredFrame.length, 0u) << "the closing frame after it was not reached";
    }
}

TEST_F(ProgrammingTest, TheLaterOfTwoClosingFramesIsKept) {
    const Bytes first = sim::MakeRequest(0x20, 'A', {0x01, 0x02}, 8);
    const Bytes second = sim::MakeRequest(0x21, 'A', {0x03, 0x04, 0x05}, 20);
    UseStream(Entry(1, SmallFrame(0x10, 'W')) + Entry(3, first) + Entry(1, SmallFrame(0x11, 'W')) +
              Entry(3, second) + EndEntry());
    AnswerAsDevice();
    EXPECT_EQ(ProgramImage(), 0);
    EXPECT_EQ(WrittenSince(0), (std::vector<Bytes>{SmallFrame(0x10, 'W'), SmallFrame(0x11, 'W')}))
        << "closing frames are not sent while the stream plays";
    EXPECT_EQ(Deferred(), second);
    EXPECT_EQ(CurrentLine(), ProgressLine(100));
    EXPECT_EQ(SendClosingFrame(), 0);
    EXPECT_EQ(WrittenSince(2), std::vector<Bytes>{second});
}

// The longest closing frame an entry can carry (12 length bits) is held back
// whole and sent whole.
TEST_F(ProgrammingTest, LongestClosingFrameIsHeldAndSentWhole) {
    const Bytes closing = sim::MakeRequest(0x63, 'A', {0x3F, 0x01}, design::LongestEntryPayload - 7);
    ASSERT_EQ(closing.size(), design::LongestEntryPayload);
    UseStream(Entry(1, SmallFrame(0x10, 'W')) + Entry(3, closing) + EndEntry());
    // Its echo alone would outlast the echo limit: the device is answered with the
    // echo skipped, as after an identity query that needed its second attempt.
    EchoSkip = 1;
    AnswerWith([](const Bytes& written) {
        return Answer{written[2] == 'A' ? '6' : '8', false};
    });
    EXPECT_EQ(ProgramImage(), 0);
    EXPECT_EQ(Deferred(), closing);
    EXPECT_EQ(SendClosingFrame(), 0);
    EXPECT_EQ(WrittenSince(1), std::vector<Bytes>{closing});
}

TEST_F(ProgrammingTest, FrameFailingFiveAttemptsEndsWith201) {
    struct Case {
        const char* name;
        uint8_t command;
        uint8_t tag_digit;  // what the device answers instead; 0: nothing
        uint8_t reason;
        size_t entry;       // the entry of the first frame with that command
    };
    const Case cases[] = {
        {"session refused", 'S', 9, 2, 0},
        {"erase answered R8", 'E', 8, 0, 1},
        {"write not answered", 'W', 0, 0, 2},
        {"write answered R5", 'W', 5, 0, 2},
        {"verify refused", 'V', 9, 1, 225},
    };
    const std::vector<StreamEntry> entries = WalkImage(BuiltInCatalogue.image[0]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        const int id = HeldDevice(sim::AlphaHwId, 0x0130);
        sim::RefuseCommand(id, c.command, c.tag_digit, c.reason, 5);
        const size_t frames_before = sim::DeviceFrames(id).size();
        StartTrace();
        EXPECT_EQ(ProgramImage(), 201);
        Observe();

        std::vector<Bytes> expected;
        for (size_t k = 0; k < c.entry; ++k) expected.push_back(entries[k].payload);
        for (int attempt = 0; attempt < 5; ++attempt) expected.push_back(entries[c.entry].payload);
        EXPECT_EQ(FramesOf(id, frames_before), expected) << "five attempts, and no later frame";
        // The error line takes the progress line's row; no 100 % line.
        EXPECT_EQ(LogRows(), (Rows{msg::Chosen("NorvikAlpha", 0x0107), "", msg::FlashFailed}));
        EXPECT_EQ(observations_.back().writes, 1u) << "nothing drawn after the failed frame";
        EXPECT_EQ(DeferredFrame.length, 0u);
        EXPECT_EQ(sim::Device(id).identity.s_version, 0x0130);
    }
}

// A frame whose echo cannot come back within the echo's 100 ms at 38400 baud (400
// bytes take 104 ms on the line) fails every attempt on a line with echo, though
// the device answers each: a clean failure. Without echo the same frame goes
// through. The built-in packages' frames are 170 bytes, 44 ms on the line
// (BuiltInImages.StreamShapeAndEveryFrameAsTheDeviceChecksIt).
TEST_F(ProgrammingTest, FrameTooLongForItsEchoFailsEveryAttemptOnALineWithEcho) {
    struct Case {
        size_t frame_bytes;
        bool echo;
        int32_t result;
        uint32_t attempts;
    };
    const Case cases[] = {{design::ImageFrameBytes, true, 0, 1},
                          {400, true, int32_t(design::ResultFrameFailed), design::FrameAttempts},
                          {400, false, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frame_bytes) + (c.echo ? " bytes, echo" : " bytes, no echo"));
        Restart();
        EchoSkip = c.echo ? 0 : 1;
        AnswerWith([&c](const Bytes&) { return Answer{'8', c.echo}; });
        const Bytes frame = sim::MakeRequest(0x41, 'W', {0x00, 0x00, 0x00}, uint32_t(c.frame_bytes - 7));
        ASSERT_EQ(frame.size(), c.frame_bytes);
        UseStream(Entry(1, frame) + EndEntry());
        EXPECT_EQ(ProgramImage(), c.result);
        EXPECT_EQ(WrittenSince(0), std::vector<Bytes>(c.attempts, frame));
    }
}

TEST_F(ProgrammingTest, FrameSucceedingOnItsFifthAttemptAfterPausesOf200Ms) {
    const int id = HeldDevice(sim::AlphaHwId, 0x0130);
    sim::RefuseCommand(id, 'W', 9, 3, 4);
    const std::vector<StreamEntry> entries = WalkImage(BuiltInCatalogue.image[0]);
    const size_t writes_before = sim::ProgramWrites().size();
    EXPECT_EQ(ProgramImage(), 0);

    // The first block is sent five times, every other frame once.
    std::vector<Bytes> expected;
    for (size_t k = 0; k + 1 < entries.size(); ++k) {
        const int times = k == 2 ? 5 : 1;
        for (int t = 0; t < times; ++t) expected.push_back(entries[k].payload);
    }
    EXPECT_EQ(WrittenSince(writes_before), expected);

    // Each refusal is followed by the exchange's own 20 ms and the 200 ms pause
    // before the next attempt goes out.
    const auto& writes = sim::ProgramWrites();
    for (size_t attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE(attempt);
        const uint64_t next_write = writes[writes_before + 2 + attempt + 1].at_us;
        const uint64_t reply_end = LastReplyByteBefore(next_write);
        ASSERT_GT(reply_end, writes[writes_before + 2 + attempt].at_us);
        EXPECT_GE(next_write - reply_end, 220000u);
        EXPECT_LT(next_write - reply_end, 227000u);
    }
    EXPECT_EQ(CurrentLine(), ProgressLine(100));
    EXPECT_EQ(SendClosingFrame(), 0);
    EXPECT_EQ(sim::Device(id).flash, sim::ModelApplication(0x06F1, 0x0204));
    EXPECT_EQ(sim::Device(id).identity.s_version, 0x013F);
}

// Each frame type waits for its reply as long as the design gives it: the last
// block 4000 ms (the device checks the whole application first), a block, the
// erase and the closing frame 1500 ms. With the echo skipped the reply phase
// starts at the write; its last pass comes one poll after the limit, so a reply
// whose last byte is there by then is taken, and one a millisecond later is not:
// the frame then fails its five attempts.
TEST_F(ProgrammingTest, ReplyTimeLimitByFrameType) {
    constexpr uint32_t Poll = design::PollSleepMs;
    struct Case {
        uint8_t type;
        bool held_back;  // the closing frame, sent by SendClosingFrame
        char command, digit;
        uint32_t limit_ms;
    };
    // Every frame type that is sent, and the closing frame, with the limit and
    // tag of its row of the design's table and a command that such a frame carries.
    std::vector<Case> cases;
    for (const design::FrameTypeRow& row : design::FrameTypes) {
        if (row.ends_image) continue;
        char command = 0;
        for (const design::ImageCommand& c : design::ImageCommands) {
            if (c.type == row.type && command == 0) command = c.command;
        }
        cases.push_back({uint8_t(row.type), row.held_back, command, row.tag, row.limit_ms});
    }
    for (const Case& c : cases) {
        for (const uint32_t late : {0u, 1u}) {
            SCOPED_TRACE("frame type " + std::to_string(c.type) + " ('" + c.command + "')" +
                         (late ? ", a millisecond late" : ", at the limit"));
            Restart();
            SetLatencyOneMs();
            sim::SetEcho(false);
            EchoSkip = 1;
            const Bytes frame = SmallFrame(0x41, static_cast<uint8_t>(c.command));
            const Bytes reply = sim::MakeReply(0x41, {'R', static_cast<uint8_t>(c.digit)});
            const uint32_t last_ms = c.limit_ms + Poll + late;
            OnWrite([reply, last_ms](const Bytes&) { PlayEndingAt(reply, last_ms); });
            int32_t result = 0;
            if (c.held_back) {
                Defer(frame);
                result = SendClosingFrame();
            } else {
                UseStream(Entry(c.type, frame) + EndEntry());
                result = ProgramImage();
            }
            const int32_t failed = c.held_back ? 2 : int32_t(design::ResultFrameFailed);
            EXPECT_EQ(result, late ? failed : 0);
            EXPECT_EQ(WrittenSince(0), std::vector<Bytes>(late ? design::FrameAttempts : 1, frame));
        }
    }
}

TEST_F(ProgrammingTest, NothingIsSentForAnUpToDateOrUnsupportedDevice) {
    struct Case {
        const char* name;
        DeviceIdentityWords device;
        int32_t result;
        Rows rows;
    };
    const Case cases[] = {
        {"up to date", {0x06F1, 0x0204, 0x013F, 16, 32}, 122, {msg::Chosen("NorvikAlpha", 0x0107), msg::UpToDate}},
        {"bravo up to date", {0x06F2, 0x0204, 0x013F, 16, 32}, 122, {msg::Chosen("NorvikBravo", 0x0107), msg::UpToDate}},
        {"newer than the package", {0x06F1, 0x0204, 0x0140, 16, 32}, 121, {msg::NoUpdateData}},
        {"unknown model", {0x0777, 0x0204, 0x0100, 16, 32}, 121, {msg::NoUpdateData}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        DeviceIdentity = c.device;
        const size_t writes_before = sim::ProgramWrites().size();
        EXPECT_EQ(ProgramImage(), c.result);
        EXPECT_EQ(sim::ProgramWrites().size(), writes_before);
        EXPECT_EQ(LogRows(), c.rows) << "no progress line";
        EXPECT_EQ(DeferredFrame.length, 0u);
    }
}

TEST_F(ProgrammingTest, ClosingFrameAttempts) {
    const Answer no_echo{'6', false};  // the device answers, but the echo is missing
    const Answer silent{0};
    const Answer r6{'6'}, r7{'7'}, r8{'8'}, r5{'5'};
    const Answer q6{'6', true, 'Q'};  // a reply counts only by its whole tag, 'R' and the digit
    struct Case {
        const char* name;
        std::vector<Answer> answers;  // one per attempt
        int32_t result;
    };
    const Case cases[] = {
        {"R6 at once", {r6}, 0},
        {"R7 four times, then R6", {r7, r7, r7, r7, r6}, 0},
        {"no echo every time", {no_echo, no_echo, no_echo, no_echo, no_echo}, 1},
        {"no reply every time", {silent, silent, silent, silent, silent}, 2},
        {"R7 every time", {r7, r7, r7, r7, r7}, 2},
        {"R8 every time", {r8, r8, r8, r8, r8}, 2},
        {"R5 every time", {r5, r5, r5, r5, r5}, 2},
        {"Q6 every time", {q6, q6, q6, q6, q6}, 2},
        {"no reply four times, then no echo", {silent, silent, silent, silent, no_echo}, 1},
        {"no echo four times, then no reply", {no_echo, no_echo, no_echo, no_echo, silent}, 2},
        {"R7 four times, then no echo", {r7, r7, r7, r7, no_echo}, 1},
    };
    const Bytes closing = sim::MakeRequest(0x62, 'A', {0x3F, 0x01, 0xAA, 0xBB, 0xCC, 0xDD}, 163);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        Defer(closing);
        const std::vector<Answer> answers = c.answers;
        size_t attempt = 0;
        AnswerWith([&attempt, answers](const Bytes&) {
            return attempt < answers.size() ? answers[attempt++] : Answer{0};
        });
        const uint32_t repaints = sim::RepaintRequests();
        EXPECT_EQ(SendClosingFrame(), c.result);
        const uint64_t returned = sim::NowUs();
        EXPECT_EQ(WrittenSince(0), std::vector<Bytes>(c.answers.size(), closing));
        EXPECT_EQ(Deferred(), closing) << "the closing frame is only read";
        EXPECT_EQ(sim::RepaintRequests(), repaints) << "nothing logged";
        if (c.answers.back().tag != 0 && c.answers.back().echo) {
            // After the last answer: the exchange's 20 ms, and 200 ms more unless
            // it was the R6.
            const uint64_t tail = returned - LastReplyByteBefore(returned + 1);
            const uint64_t pause = c.result == 0 ? 20000 : 220000;
            EXPECT_GE(tail, pause);
            EXPECT_LT(tail, pause + 7000);
        }
    }
}

// A valid reply whose payload is the single byte 'R' carries no tag: every
// attempt fails, for a frame of the image and for the closing frame alike.
// (That the check byte behind it is never read as the digit is the tag test's
// part, in the identity tests.)
TEST_F(ProgrammingTest, ReplyTooShortForATagIsAFailedAttempt) {
    struct Case {
        const char* name;
        uint8_t command;
        int32_t result;
    };
    const Case cases[] = {{"block", 'W', 201}, {"erase", 'E', 201}, {"closing frame", 'A', 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr uint8_t match = 0x62;
        Restart();
        const Bytes frame = SmallFrame(match, c.command);
        OnWrite([match](const Bytes& written) {
            if (IsProbe(written) || written[1] != match) return;
            const uint64_t echo_done = sim::NowUs() + written.size() * sim::ByteTimeNs / 1000 + 1000;
            sim::InjectToProgram(echo_done, sim::MakeReply(match, {'R'}));
        });
        int32_t result = 0;
        if (c.command == 'A') {
            Defer(frame);
            result = SendClosingFrame();
        } else {
            UseStream(Entry(c.command == 'E' ? 5 : 1, frame) + EndEntry());
            result = ProgramImage();
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(WrittenSince(0), std::vector<Bytes>(5, frame)) << "five attempts";
    }
}

}  // namespace
