// The identity query with its retries and echo toggling, the identity texts, and
// the bridge request, against simulated devices.
#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "design_numbers.h"
#include "sim/device_frames.h"

namespace {

using sim::Bytes;
using Rows = std::vector<std::string>;

class IdentityTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        OpenPreparedAdapter();
    }
    // A fresh world and program, for each case of a table.
    void Restart() { SetUp(); }
    // A device on the line, held in its bootloader by a first probe.
    int ConnectedDevice(sim::Identity identity) {
        sim::DeviceConfig config;
        config.identity = identity;
        const int id = sim::AddDevice(config);
        sim::ConnectDevice(id);
        ProbeOnce();
        return id;
    }
    static uint32_t WritesOf(const Bytes& frame) {
        uint32_t n = 0;
        for (const auto& write : sim::ProgramWrites()) n += write.bytes == frame;
        return n;
    }
    static Bytes Stored(const uint8_t* stored) { return Bytes(stored + 2, stored + 2 + stored[1]); }
    static const Bytes& ProbeFrame() {
        static const Bytes probe = {0x35, 0x3A, 0xF0, 0x01, 0x64};
        return probe;
    }
};

TEST_F(IdentityTest, StoredRequestsAreValidFramesWithTheirMatchBytes) {
    for (const uint8_t* stored : {IdentityRequest, BridgeRequest}) {
        EXPECT_EQ(stored[0], 0x01);
        EXPECT_EQ(stored[1], 40);
        EXPECT_EQ(stored[2], 0x35);
        EXPECT_EQ(sim::DeviceCrc16(stored + 2, 40), 0) << "the device drops frames with a bad CRC";
    }
    EXPECT_EQ(IdentityRequest[3], 0x31);
    EXPECT_EQ(IdentityRequest[4], 'I');
    EXPECT_EQ(BridgeRequest[3], 0x32);
    EXPECT_EQ(BridgeRequest[4], 'B');
}

TEST_F(IdentityTest, FirstAttemptGood) {
    ConnectedDevice({0x06F1, 0x0204, 0x0130, 7, 42});
    const uint32_t probes = WritesOf(ProbeFrame());
    EXPECT_EQ(QueryIdentity(), 0);
    EXPECT_EQ(WritesOf(Stored(IdentityRequest)), 1u);
    EXPECT_EQ(WritesOf(ProbeFrame()), probes) << "no probe after a good first attempt";
    EXPECT_EQ(EchoSkip, 0u);
    EXPECT_EQ(DeviceIdentity.hw_id, 0x06F1u);
    EXPECT_EQ(DeviceIdentity.b_code, 0x0204u);
    EXPECT_EQ(DeviceIdentity.s_version, 0x0130u);
    EXPECT_EQ(DeviceIdentity.num_a, 7u);
    EXPECT_EQ(DeviceIdentity.num_b, 42u);
    LogIdentity();
    EXPECT_EQ(LogRows(), Rows{"ID (00007:00042) H:06F1 B:0204 S:0130"});
}

TEST_F(IdentityTest, FailedAttemptsToggleTheEchoSettingAndProbe) {
    struct Case {
        const char* name;
        uint8_t tag_digit;  // what the first answers are replaced by; 0: no answer
        int failures;
        uint32_t echo_skip_after;
    };
    const Case cases[] = {
        {"no reply once", 0, 1, 1},
        {"tagged R8 once", 8, 1, 1},
        {"no reply twice", 0, 2, 0},
        {"no reply four times", 0, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        const int id = ConnectedDevice({0x06F2, 0x0204, 0x0101, 1, 2});
        sim::RefuseCommand(id, 'I', c.tag_digit, 0, c.failures);
        const uint32_t probes = WritesOf(ProbeFrame());
        EXPECT_EQ(QueryIdentity(), 0);
        EXPECT_EQ(WritesOf(Stored(IdentityRequest)), static_cast<uint32_t>(c.failures + 1));
        EXPECT_EQ(WritesOf(ProbeFrame()) - probes, static_cast<uint32_t>(c.failures));
        EXPECT_EQ(EchoSkip, c.echo_skip_after);
        EXPECT_EQ(DeviceIdentity.hw_id, 0x06F2u);
    }
}

// Whatever echo setting an earlier query left, the next query's first attempt
// awaits the echo: on a line without one it fails, and the second attempt,
// without the echo, reads the identity.
TEST_F(IdentityTest, EveryQueryStartsByAwaitingTheEcho) {
    struct Case {
        const char* name;
        bool line_echo;
        uint32_t requests;
        uint32_t probes;
        uint32_t echo_skip_after;
    };
    const Case cases[] = {
        {"line with echo", true, 1, 0, 0},
        {"line without echo", false, 2, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        sim::SetEcho(c.line_echo);
        ConnectedDevice({0x06F1, 0x0204, 0x0130, 7, 42});
        EchoSkip = 1;  // as a query that succeeded on its second attempt leaves it
        const uint32_t probes = WritesOf(ProbeFrame());
        EXPECT_EQ(QueryIdentity(), 0);
        EXPECT_EQ(WritesOf(Stored(IdentityRequest)), c.requests);
        EXPECT_EQ(WritesOf(ProbeFrame()) - probes, c.probes);
        EXPECT_EQ(EchoSkip, c.echo_skip_after);
        EXPECT_EQ(DeviceIdentity.hw_id, 0x06F1u);
    }
}

TEST_F(IdentityTest, SilentDeviceOnALineWithoutEchoGives7AfterAbout8Seconds) {
    sim::SetEcho(false);
    DeviceIdentity = {1, 2, 3, 4, 5};
    const uint64_t start = sim::NowUs();
    EXPECT_EQ(QueryIdentity(), 7);
    // Three exchanges with the echo awaited, two without, five probes.
    const uint32_t expected = 3 * (100 + 1500 + 20) + 2 * (1500 + 20) + 5 * 20;
    EXPECT_GE(ElapsedMs(start), expected);
    EXPECT_LE(ElapsedMs(start), expected + 20);
    EXPECT_EQ(WritesOf(Stored(IdentityRequest)), 5u);
    EXPECT_EQ(WritesOf(ProbeFrame()), 5u);
    EXPECT_EQ(EchoSkip, 1u);
    EXPECT_EQ(LogRows(), Rows{"Error_GetDeviceInfo !!!"});
    EXPECT_EQ(DeviceIdentity.hw_id, 0u);
    EXPECT_EQ(DeviceIdentity.num_b, 0u);

    LogIdentity();
    EXPECT_EQ(LogRows(), Rows{"Error_GetDeviceInfo !!!"}) << "no identity, no line";
    char text[64];
    EXPECT_EQ(FormatIdentity(text, sizeof text), 34);
    EXPECT_STREQ(text, "(00000:00000) H:0000 B:0000 S:0000");
}

// An identity reply is read only when it is tagged R1 and its payload holds all
// five words (17 bytes); a shorter one would fill the words from stale bytes
// beyond the frame.
TEST_F(IdentityTest, IdentityReplyNeedsTheTagR1AndAllFiveWords) {
    const Bytes words = {'H', 0xF1, 0x06, 'B', 0x04, 0x02, 'S', 0x30, 0x01, 'a', 0x07, 0x00, 'b', 0x2A, 0x00};
    struct Case {
        const char* name;
        char digit;
        size_t length;  // of the payload, tag included
        int32_t result;
    };
    const Case cases[] = {
        {"tag and hw_id only", '1', 5, 7},
        {"one byte short of num_b", '1', 16, 7},
        {"all five words", '1', 17, 0},
        {"all five words under the tag R8", '8', 17, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        // Answered by hand, with no device on the line.
        Bytes payload = {'R', static_cast<uint8_t>(c.digit)};
        for (size_t k = 0; k + 2 < c.length; ++k) payload.push_back(words[k]);
        const Bytes reply = sim::MakeReply(0x31, payload);
        sim::OnProgramWrite([reply](const Bytes& written) {
            if (written.size() == 40 && written[1] == 0x31) sim::InjectToProgram(sim::NowUs() + 15000, reply);
        });
        std::memset(ReplyBuffer.bytes, 0x77, sizeof ReplyBuffer.bytes);
        EXPECT_EQ(QueryIdentity(), c.result);
        EXPECT_EQ(DeviceIdentity.hw_id, c.result == 0 ? 0x06F1u : 0u);
        EXPECT_EQ(DeviceIdentity.num_b, c.result == 0 ? 42u : 0u);
    }
}

TEST_F(IdentityTest, DeviceReportingHwIdZeroIsReadButNotLogged) {
    ConnectedDevice({0x0000, 0x0204, 0x0130, 1, 1});
    EXPECT_EQ(QueryIdentity(), 0);
    LogIdentity();
    EXPECT_EQ(LogRows(), Rows{});
}

TEST_F(IdentityTest, IdentityTexts) {
    struct Case {
        DeviceIdentityWords words;
        const char* text;
    };
    const Case cases[] = {
        {{0x12, 0x3, 0x102, 7, 42}, "(00007:00042) H:0012 B:0003 S:0102"},
        {{0xFFFF, 0xFFFF, 0xFFFF, 65535, 65535}, "(65535:65535) H:FFFF B:FFFF S:FFFF"},
        {{0, 0, 0, 0, 0}, "(00000:00000) H:0000 B:0000 S:0000"},
        {{0x06F1, 0x0204, 0x013F, 100, 9}, "(00100:00009) H:06F1 B:0204 S:013F"},
    };
    for (const Case& c : cases) {
        DeviceIdentity = c.words;
        char text[64];
        std::memset(text, '#', sizeof text);
        EXPECT_EQ(FormatIdentity(text, sizeof text), 34);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(text[35], '#') << "writes the text and its zero, nothing more";
    }
    // Given less room than the text needs, it stays within that room.
    DeviceIdentity = cases[0].words;
    char text[64];
    std::memset(text, '#', sizeof text);
    FormatIdentity(text, 10);
    EXPECT_STREQ(text, "(00007:00");
    EXPECT_EQ(text[10], '#');
}

TEST_F(IdentityTest, BridgeAcceptedOnTheFirstReply) {
    const int upstream = ConnectedDevice({0x06F1, 0x0204, 0x0130, 1, 1});
    const int downstream = sim::AddModelDevice(sim::BravoHwId, 0x0130);
    sim::ConnectBehind(upstream, downstream);
    EXPECT_EQ(RequestBridge(), 0);
    EXPECT_EQ(WritesOf(Stored(BridgeRequest)), 1u);
    EXPECT_TRUE(sim::Device(upstream).bridging);
}

// Any reply that the exchange accepts opens the bridge at once, whatever its
// payload: no tag is asked of it. A reply that the exchange does not take
// (another request's match byte, a damaged check value, no echo before it) or
// none at all is a failed attempt, and after the third the result is 13. A break
// and the settle go before the second and the third attempt, in case an attempt
// whose reply was lost opened the bridge all the same; nothing goes before the
// first. No probe is sent and the echo setting stays as it was.
TEST_F(IdentityTest, BridgeOpensOnEveryReplyTheExchangeAccepts) {
    constexpr uint8_t match = 0x32;  // the stored bridge request's
    const Bytes whole_identity = {'R', '1', 'H', 0xF1, 0x06, 'B', 0x04, 0x02, 'S',
                                  0x30, 0x01, 'a', 0x07, 0x00, 'b', 0x2A, 0x00};
    Bytes damaged = sim::MakeReply(match, {'R', '2'});
    damaged[3] ^= 0x01;  // one bit of the payload: the check value no longer fits
    struct Case {
        const char* name;
        Bytes reply;  // answered by hand to every bridge request; empty: no answer
        bool line_echo;
        uint32_t result;
        uint32_t attempts;
    };
    const Case cases[] = {
        {"tag R2", sim::MakeReply(match, {'R', '2'}), true, 0, 1},
        {"tag R9 with a reason byte", sim::MakeReply(match, {'R', '9', 0x01}), true, 0, 1},
        {"tag R1 with a whole identity", sim::MakeReply(match, whole_identity), true, 0, 1},
        {"tag R8", sim::MakeReply(match, {'R', '8'}), true, 0, 1},
        {"no tag: n = 1", sim::MakeReply(match, {'R'}), true, 0, 1},
        {"no tag: n = 0", sim::MakeReply(match, {}), true, 0, 1},
        {"the identity request's match byte", sim::MakeReply(0x31, {'R', '2'}), true,
         design::ResultNoBridge, design::BridgeAttempts},
        {"a damaged check value", damaged, true, design::ResultNoBridge, design::BridgeAttempts},
        {"no echo on the line", sim::MakeReply(match, {'R', '2'}), false, design::ResultNoBridge,
         design::BridgeAttempts},
        {"no reply", {}, true, design::ResultNoBridge, design::BridgeAttempts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        sim::SetEcho(c.line_echo);
        const Bytes request = Stored(BridgeRequest);
        if (!c.reply.empty()) {
            const Bytes reply = c.reply;
            sim::OnProgramWrite([reply, request](const Bytes& written) {
                if (written == request) sim::InjectToProgram(sim::NowUs() + 15000, reply);
            });
        }
        const uint32_t probes = WritesOf(ProbeFrame());
        const uint32_t skip = EchoSkip;
        const uint64_t start = sim::NowUs();
        const size_t breaks_before = sim::LineBreaks().size();

        EXPECT_EQ(uint32_t(RequestBridge()), c.result);

        std::vector<uint64_t> attempts;
        for (const auto& write : sim::ProgramWrites())
            if (write.at_us >= start && write.bytes == request) attempts.push_back(write.at_us);
        ASSERT_EQ(attempts.size(), c.attempts);
        EXPECT_EQ(attempts[0], start) << "the first attempt goes out at once";
        EXPECT_EQ(sim::ProgramWrites().back().at_us, attempts.back()) << "only the requests were written";
        EXPECT_EQ(WritesOf(ProbeFrame()), probes) << "no probe between attempts";
        EXPECT_EQ(EchoSkip, skip);
        const std::vector<sim::LineBreakRecord> breaks(sim::LineBreaks().begin() + long(breaks_before),
                                                       sim::LineBreaks().end());
        ASSERT_EQ(breaks.size(), c.attempts - 1) << "a break before each attempt but the first";
        for (size_t k = 0; k + 1 < attempts.size(); ++k) {
            SCOPED_TRACE(k);
            // After the failed attempt: at least its reply wait and the exchange's pause.
            EXPECT_GE(breaks[k].on_us, attempts[k] + (design::IdentityLimitMs + design::ExchangePauseMs) * 1000ull);
            ExpectBreakThenSettle(breaks[k], attempts[k + 1]);
        }
    }
}

// A reply tag is the payload's first two bytes: with n below 2 there is none,
// whatever the bytes behind the payload hold.
TEST_F(IdentityTest, ReplyTagOnlyInsideThePayload) {
    struct Case {
        uint8_t n;
        bool tagged;
    };
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{17, true}}) {
        SCOPED_TRACE(int(c.n));
        std::memset(ReplyBuffer.bytes, 0, 8);
        ReplyBuffer.bytes[0] = 0xAD;
        ReplyBuffer.bytes[2] = c.n;
        ReplyBuffer.bytes[3] = 'R';
        ReplyBuffer.bytes[4] = '6';
        EXPECT_EQ(ReplyTagIs('6'), c.tagged);
        EXPECT_FALSE(ReplyTagIs('8'));
    }
}

}  // namespace
