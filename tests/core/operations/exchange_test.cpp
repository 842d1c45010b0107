// The request/reply exchange against byte streams played on the simulated line:
// the echo, the first-byte filter, acceptance at the byte, the cap, the times.
#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "design_numbers.h"
#include "reference_crc.h"
#include "sim/device_frames.h"

namespace {

using sim::Bytes;

Bytes Request(uint8_t match, uint8_t fill = 0x00) {
    Bytes frame = {0x35, match, 0x49, 0x21, 0x00, 0x01};
    frame.resize(38, fill);
    const uint16_t crc = ReferenceCrc16(frame);
    frame.push_back(crc & 0xFF);
    frame.push_back(crc >> 8);
    return frame;
}

const Bytes IdentityPayload = {'R', '1', 'H', 0xF1, 0x06, 'B', 0x04, 0x02, 'S', 0x30,
                               0x01, 'a', 0x07, 0x00, 'b', 0x2A, 0x00};

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ExchangeTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        OpenPreparedAdapter();
    }
    void Place(const Bytes& frame) { PlaceRequest(frame.data(), static_cast<uint32_t>(frame.size())); }
    // At the write, plays each stream from the device side after its delay.
    void AnswerWrite(std::vector<std::pair<uint32_t, Bytes>> streams) {
        sim::OnProgramWrite([streams](const Bytes&) {
            for (const auto& [delay_ms, bytes] : streams) {
                sim::InjectToProgram(sim::NowUs() + delay_ms * 1000ull, bytes);
            }
        });
    }
    static Bytes ReplyBytes() { return Bytes(ReplyBuffer.bytes, ReplyBuffer.bytes + ReplyBuffer.count); }
};

TEST_F(ExchangeTest, EchoAndReplyAgainstEchoSetting) {
    const Bytes plain_request = Request(0x31);
    const Bytes with_ad = Request(0x31, 0xAD);
    const Bytes reply = sim::MakeReply(0x31, IdentityPayload);
    struct Case {
        const char* name;
        bool line_echo;
        uint32_t skip;
        Bytes request;
        int32_t result;
        uint32_t reply_ms = 15;  // after the write
    };
    const Case cases[] = {
        {"echo awaited and seen", true, 0, plain_request, 0},
        {"no echo, awaited", false, 0, plain_request, 1},
        // After a missed echo nothing is accepted, also in the reply phase.
        {"no echo, awaited, reply after the echo limit", false, 0, plain_request, 1, 150},
        {"no echo, skipped", false, 1, plain_request, 0},
        // Skipped echo bytes meet the first-byte filter: none of them is AC or AD.
        {"echo skipped, filtered out", true, 1, plain_request, 0},
        // An AD inside the echo starts the buffer; the reply lands behind it.
        {"echo skipped, holding AD", true, 1, with_ad, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SetEcho(c.line_echo);
        EchoSkip = c.skip;
        Place(c.request);
        AnswerWrite({{c.reply_ms, reply}});
        const uint64_t start = sim::NowUs();
        EXPECT_EQ(Exchange(1500), c.result);
        if (c.result == 0) {
            ASSERT_EQ(ReplyBuffer.count, reply.size());
            EXPECT_EQ(ReplyBuffer.bytes[3], 'R');
            EXPECT_EQ(ReplyBuffer.bytes[4], '1');
            EXPECT_EQ(Bytes(ReplyBuffer.bytes + 3, ReplyBuffer.bytes + 3 + IdentityPayload.size()),
                      IdentityPayload);
            EXPECT_LT(ElapsedMs(start), 60u) << "accepted at its last byte, not at the time limit";
        } else if (c.result == 1) {
            // The echo's 100 ms, the whole reply limit, each ending one poll after
            // its last pass, then the closing pause.
            EXPECT_EQ(ElapsedMs(start), 100u + 2 + 1500 + 2 + 20);
        } else {
            EXPECT_EQ(ElapsedMs(start), 1500u + 2 + 20);
        }
    }
}

// On the virtual clock each phase's limit holds to the millisecond. A phase tests
// its limit at the end of a pass against the tick read at that pass's start, so
// the pass that starts at the limit is followed by one more: a last byte that is
// in the queue by then (the limit and one poll later) still completes the echo or
// the reply; one that comes a millisecond later does not. A phase that runs out
// ends one poll after that last pass.
TEST_F(ExchangeTest, EachPhaseTakesItsLastByteAtTheLimitAndNotAMillisecondLater) {
    constexpr uint32_t Poll = design::PollSleepMs, Pause = design::ExchangePauseMs;
    constexpr uint32_t ReplyLimit = design::FrameLimitMs, ShortReplyLimit = 10;
    constexpr uint32_t LastEchoPass = design::EchoLimitMs + Poll, LastReplyPass = ReplyLimit + Poll;
    const Bytes request = Request(0x31);
    const Bytes reply = sim::MakeReply(0x31, IdentityPayload);
    struct Case {
        const char* name;
        bool echo_phase;   // the echo's last byte is timed, else the reply's
        uint32_t last_ms;  // when that byte reaches the queue, after the write
        int32_t result;
        uint32_t elapsed_ms;
    };
    const Case cases[] = {
        {"echo complete at the limit", true, LastEchoPass, 2, LastEchoPass + ShortReplyLimit + 2 * Poll + Pause},
        {"echo a millisecond later", true, LastEchoPass + 1, 1,
         design::EchoLimitMs + 2 * Poll + ShortReplyLimit + 2 * Poll + Pause},
        {"reply complete at the limit", false, LastReplyPass, 0, LastReplyPass + Pause},
        {"reply a millisecond later", false, LastReplyPass + 1, 2, ReplyLimit + 2 * Poll + Pause},
    };
    SetLatencyOneMs();
    sim::SetEcho(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoSkip = c.echo_phase ? 0 : 1;
        Place(request);
        const Bytes played = c.echo_phase ? request : reply;
        const uint32_t last_ms = c.last_ms;
        sim::OnProgramWrite([played, last_ms](const Bytes&) { PlayEndingAt(played, last_ms); });
        const uint64_t start = sim::NowUs();
        EXPECT_EQ(Exchange(c.echo_phase ? ShortReplyLimit : ReplyLimit), c.result);
        EXPECT_EQ(ElapsedMs(start), c.elapsed_ms);
        if (c.result == 0) {
            EXPECT_EQ(ReplyBytes().size(), reply.size());
        }
        sim::OnProgramWrite(nullptr);
        sim::RunFor(50);  // whatever came too late arrives before the next case's drain
    }
}

TEST_F(ExchangeTest, StreamsAroundTheReply) {
    const Bytes request = Request(0x31);
    const Bytes reply = sim::MakeReply(0x31, IdentityPayload);
    Bytes bad_crc = reply;
    bad_crc[6] ^= 0x40;
    const Bytes foreign = sim::MakeReply(0x32, IdentityPayload);
    const Bytes long_reply = sim::MakeReply(0x31, Bytes(200, 0x33));
    struct Case {
        const char* name;
        Bytes stream;  // what comes back, the echo included
        int32_t result;
        size_t reply_size;
    };
    const Case cases[] = {
        {"echo then reply", request + reply, 0, reply.size()},
        {"noise before the echo is dropped", Bytes{0x00, 0x17, 0x99} + request + reply, 0, reply.size()},
        {"false start matching byte 0 is shifted out", Bytes{0x35, 0x31, 0x00} + request + reply, 0,
         reply.size()},
        {"stray AC before the reply", request + Bytes{0xAC} + reply, 2, 0},
        {"stray AD before the reply", request + Bytes{0xAD} + reply, 2, 0},
        {"noise that is not AC or AD is filtered", request + Bytes{0x00, 0x12} + reply, 0, reply.size()},
        {"foreign match byte", request + foreign, 2, 0},
        {"damaged check value", request + bad_crc, 2, 0},
        {"reply longer than one delivery chunk", request + long_reply, 0, long_reply.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SetEcho(false);
        EchoSkip = 0;
        Place(request);
        AnswerWrite({{1, c.stream}});
        EXPECT_EQ(Exchange(1500), c.result);
        if (c.result == 0) {
            EXPECT_EQ(ReplyBuffer.count, c.reply_size);
        }
    }
}

TEST_F(ExchangeTest, BytesAfterTheAcceptedReplyStayQueued) {
    const Bytes request = Request(0x31);
    const Bytes reply = sim::MakeReply(0x31, IdentityPayload);
    sim::SetEcho(false);
    Place(request);
    AnswerWrite({{1, request + reply + Bytes{0x01, 0x02, 0x03}}});
    ASSERT_EQ(Exchange(1500), 0);
    EXPECT_EQ(ReplyBuffer.count, reply.size());
    uint32_t rx = 0, tx = 0, events = 0;
    ASSERT_EQ(FT_GetStatus(Adapter, &rx, &tx, &events), FT_OK);
    EXPECT_EQ(rx, 3u) << "read nothing past the reply";

    // The next exchange drains them before it writes.
    sim::OnProgramWrite(nullptr);
    EchoSkip = 1;
    EXPECT_EQ(Exchange(50), 2);
    EXPECT_EQ(ReplyBuffer.count, 0u);
}

// A reply that an earlier request left in the queue, with this request's match
// byte: the exchange drains the queue before it writes, so with the echo skipped
// the stale reply is not taken for the answer (the first-byte filter would let it
// through).
TEST_F(ExchangeTest, StaleReplyQueuedBeforeTheWriteIsNotTaken) {
    const Bytes request = Request(0x31);
    const Bytes stale = sim::MakeReply(0x31, {'R', '8'});
    const Bytes fresh = sim::MakeReply(0x31, IdentityPayload);
    struct Case {
        const char* name;
        bool fresh_reply;
        int32_t result;
    };
    const Case cases[] = {
        {"nothing answers this request", false, 2},
        {"this request is answered", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SetEcho(false);
        EchoSkip = 1;
        sim::OnProgramWrite(nullptr);
        sim::InjectToProgram(sim::NowUs(), stale);
        sim::RunFor(20);
        uint32_t rx = 0, tx = 0, events = 0;
        ASSERT_EQ(FT_GetStatus(Adapter, &rx, &tx, &events), FT_OK);
        ASSERT_EQ(rx, stale.size()) << "the stale reply waits in the queue";
        Place(request);
        if (c.fresh_reply) AnswerWrite({{15, fresh}});
        EXPECT_EQ(Exchange(200), c.result);
        if (c.result == 0) {
            EXPECT_EQ(ReplyBuffer.count, fresh.size());
            EXPECT_EQ(Bytes(ReplyBuffer.bytes + 3, ReplyBuffer.bytes + 3 + IdentityPayload.size()), IdentityPayload);
        }
    }
}

TEST_F(ExchangeTest, BufferCapsAt4096AndAcceptsNothingThen) {
    sim::SetEcho(false);
    EchoSkip = 1;
    Place(Request(0x31));
    AnswerWrite({{1, Bytes{0xAD} + Bytes(5000, 0x00)}});
    EXPECT_EQ(Exchange(1500), 2);
    EXPECT_EQ(ReplyBuffer.count, 4096u);
}

TEST_F(ExchangeTest, FailedWriteCountsAFaultAndEveryCallTakesAtLeast20Ms) {
    sim::FailCall(sim::Call::Write, sim::CallCount(sim::Call::Write), 2);
    Place(Request(0x31));
    const uint64_t start = sim::NowUs();
    EchoSkip = 1;
    EXPECT_EQ(Exchange(0), 2);
    EXPECT_GE(ElapsedMs(start), 20u);
    EXPECT_EQ(LinkFault, 1u);
    EchoSkip = 0;
    EXPECT_EQ(Exchange(0), 1);
    EXPECT_EQ(LinkFault, 2u) << "not reset by the exchange";
}

TEST_F(ExchangeTest, WithoutAnOpenAdapterNoCallIsMade) {
    CloseAdapter();
    const uint32_t reads = sim::CallCount(sim::Call::Read);
    const uint32_t status = sim::CallCount(sim::Call::GetStatus);
    const uint32_t writes = sim::CallCount(sim::Call::Write);
    Place(Request(0x31));
    EchoSkip = 1;
    EXPECT_EQ(Exchange(30), 2);
    DrainInput();
    EXPECT_EQ(LinkFault, 1u);
    EXPECT_EQ(sim::CallCount(sim::Call::Read), reads);
    EXPECT_EQ(sim::CallCount(sim::Call::GetStatus), status);
    EXPECT_EQ(sim::CallCount(sim::Call::Write), writes);
}

TEST_F(ExchangeTest, TimeLimitsHoldAcrossTheTickCounterWrap) {
    sim::Reset();
    ResetProgramState();
    sim::SetTickBase(0xFFFFFFF0u);
    OpenPreparedAdapter();
    sim::SetEcho(false);
    Place(Request(0x31));
    const uint64_t start = sim::NowUs();
    EXPECT_EQ(Exchange(1500), 1);
    EXPECT_EQ(ElapsedMs(start), 100u + 2 + 1500 + 2 + 20);
}

// Both drains empty the queue in large pieces: DrainInput 260 bytes per read,
// the exchange's own drain 4096, before it writes.
TEST_F(ExchangeTest, DrainEmptiesTheQueue) {
    struct Case {
        const char* name;
        bool exchange;
        uint32_t reads;  // of 700 waiting bytes
    };
    const Case cases[] = {{"DrainInput", false, 3}, {"the exchange's drain", true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::InjectToProgram(sim::NowUs(), Bytes(700, 0x55));
        sim::RunFor(300);
        const uint32_t reads_before = sim::CallCount(sim::Call::Read);
        uint32_t reads = 0;
        uint32_t rx = 1, tx = 0, events = 0;
        if (c.exchange) {
            sim::SetEcho(false);
            EchoSkip = 1;
            Place(Request(0x31));
            sim::OnProgramWrite([&](const Bytes&) {
                reads = sim::CallCount(sim::Call::Read) - reads_before;
                FT_GetStatus(Adapter, &rx, &tx, &events);
            });
            EXPECT_EQ(Exchange(10), 2);
            sim::OnProgramWrite(nullptr);
        } else {
            DrainInput();
            reads = sim::CallCount(sim::Call::Read) - reads_before;
            ASSERT_EQ(FT_GetStatus(Adapter, &rx, &tx, &events), FT_OK);
        }
        EXPECT_EQ(rx, 0u);
        EXPECT_EQ(reads, c.reads);
    }
}

}  // namespace
