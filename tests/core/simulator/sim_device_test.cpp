// The simulated devices as the program meets them through the adapter: the probe,
// the identity, a whole update session, refusals, flash semantics, the listen
// window, the break and the bridge.
#include <gtest/gtest.h>

#include "sim_fixture.h"

using sim::Bytes;

namespace {

constexpr uint16_t OldVersion = 0x0100;
constexpr uint16_t NewVersion = 0x013F;

const Bytes Identify = sim::MakeRequest(0x31, 'I', {0x01}, 33);
const Bytes Bridge = sim::MakeRequest(0x32, 'B', {0x01}, 33);

Bytes Le(uint32_t value, int size) {
    Bytes b;
    for (int i = 0; i < size; ++i) b.push_back(uint8_t(value >> (8 * i)));
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

uint16_t Word(const Bytes& plain, size_t at) { return uint16_t(plain[at] | (plain[at + 1] << 8)); }

}  // namespace

class SimDevice : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        OpenLine(4);
        alpha_ = sim::AddModelDevice(sim::AlphaHwId, OldVersion);
    }

    // The start, erase and block frames of a session of the alpha model.
    Bytes Start(uint8_t match, uint16_t hw_id = sim::AlphaHwId) {
        return Request(match, 'S', Cat({Le(hw_id, 2), Le(sim::ModelBCode, 2), Le(NewVersion, 2), Le(224, 2),
                                        Le(sim::ApplicationSize, 4), Le(0, 4)}));
    }
    Bytes Erase(uint8_t match) { return Request(match, 'E', Cat({Le(0, 3), Le(sim::ApplicationSize, 3)})); }
    Bytes Block(uint8_t match, uint8_t command, uint32_t address, uint8_t fill) {
        return Request(match, command, Cat({Le(address, 3), Bytes(160, fill)}));
    }
    Bytes Activate(uint8_t match, uint32_t crc) { return Request(match, 'A', Cat({Le(NewVersion, 2), Le(crc, 4)})); }

    int alpha_ = -1;
};

TEST_F(SimDevice, ProbeIsAnsweredRightAfterItsLastByte) {
    sim::ConnectDevice(alpha_);
    ASSERT_TRUE(ProbeAnswered());
    const std::vector<sim::LineByte>& log = sim::LineLog();
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[5].direction, sim::Direction::ToProgram);
    EXPECT_EQ(log[5].value, 0xAC);
    EXPECT_EQ(log[6].value, 0x3A);
    EXPECT_NEAR(double(log[5].at_us - log[4].at_us), 260.4, 1.0);
    EXPECT_EQ(sim::Device(alpha_).stats.probes, 1u);
    EXPECT_EQ(sim::Device(alpha_).state, sim::BootState::Held);
}

TEST_F(SimDevice, IdentityReplyLayoutAndDeviceTime) {
    sim::DeviceConfig config;
    config.identity = sim::Identity{0x06F2, 0x0204, 0x0131, 0x1234, 0xBEEF};
    const int device = sim::AddDevice(config);
    sim::ConnectDevice(device);
    const Bytes reply = Transact(Identify);
    ASSERT_EQ(reply.size(), 22u);
    EXPECT_EQ(reply[1], 0x31);
    const Bytes plain = Plain(reply);
    ASSERT_EQ(plain.size(), 17u);
    // Frame offsets 5, 8, 11, 14 and 17 hold the letters; the words follow them.
    EXPECT_EQ(plain[0], 'R');
    EXPECT_EQ(plain[1], '1');
    EXPECT_EQ(plain[2], 'H');
    EXPECT_EQ(Word(plain, 3), 0x06F2);
    EXPECT_EQ(plain[5], 'B');
    EXPECT_EQ(Word(plain, 6), 0x0204);
    EXPECT_EQ(plain[8], 'S');
    EXPECT_EQ(Word(plain, 9), 0x0131);
    EXPECT_EQ(plain[11], 'a');
    EXPECT_EQ(Word(plain, 12), 0x1234);
    EXPECT_EQ(plain[14], 'b');
    EXPECT_EQ(Word(plain, 15), 0xBEEF);

    const std::vector<sim::LineByte>& log = sim::LineLog();
    ASSERT_EQ(log.size(), 40u + 22u);
    EXPECT_NEAR(double(log[40].at_us - log[39].at_us), 2000 + 260.4, 1.0);
    ASSERT_EQ(sim::DeviceFrames(device).size(), 1u);
    EXPECT_EQ(sim::DeviceFrames(device)[0].bytes, Identify);
    EXPECT_EQ(sim::DeviceFrames(device)[0].at_us, log[39].at_us);
}

// Each command's device time as the device protocol's table gives it: what the
// simulator publishes (the benchmark's bound reads it) and what a device keeps
// on the line, from the request's last byte to the end of the reply's first.
TEST_F(SimDevice, DeviceTimesAreTheProtocols) {
    const int behind = sim::AddModelDevice(sim::BravoHwId, OldVersion);
    sim::ConnectDevice(alpha_);
    sim::ConnectBehind(alpha_, behind);
    struct Case {
        char command;
        uint32_t ms;
        Bytes frame;
        const char* tag;
    };
    // In session order; the activation's CRC does not match, which costs the same time.
    const Case cases[] = {
        {'I', 2, Identify, "R1"},
        {'S', 5, Start(0x40), "R8"},
        {'E', 400, Erase(0x41), "R5"},
        {'W', 6, Block(0x42, 'W', 0, 0x00), "R8"},
        {'V', 1500, Block(0x43, 'V', 160, 0x00), "R8"},
        {'A', 30, Activate(0x44, 0), "R7"},
        {'B', 2, Bridge, "R2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.command));
        EXPECT_EQ(sim::DeviceTimeMs(c.command), c.ms);
        const size_t before = sim::LineLog().size();
        ASSERT_EQ(Tag(Transact(c.frame, 4000)), c.tag);
        const std::vector<sim::LineByte>& log = sim::LineLog();
        const size_t reply_at = before + c.frame.size();
        ASSERT_GT(log.size(), reply_at);
        EXPECT_EQ(log[reply_at - 1].direction, sim::Direction::ToDevice);
        EXPECT_EQ(log[reply_at].direction, sim::Direction::ToProgram);
        EXPECT_NEAR(double(log[reply_at].at_us - log[reply_at - 1].at_us), c.ms * 1000.0 + 260.4, 1.0);
    }
}

// A whole session of the device side's update frames: every reply as the image
// expects it, the flash equal to the model's application, the new version in force.
TEST_F(SimDevice, WholeSessionInstallsTheApplication) {
    sim::ConnectDevice(alpha_);
    const Bytes application = sim::ModelApplication(sim::AlphaHwId, sim::ModelBCode);
    const std::vector<Bytes> frames = sim::MakeUpdateFrames(sim::AlphaHwId, sim::ModelBCode, NewVersion, application);
    ASSERT_EQ(frames.size(), 227u);
    for (size_t k = 0; k < frames.size(); ++k) {
        const uint8_t command = frames[k][2];
        const char* expected = command == 'E' ? "R5" : command == 'A' ? "R6" : "R8";
        const uint64_t sent_us = sim::NowUs();
        const Bytes reply = Transact(frames[k], 4000);
        ASSERT_EQ(Tag(reply), expected) << "frame " << k;
        EXPECT_EQ(reply[1], frames[k][1]) << "frame " << k;
        if (command == 'E') {
            EXPECT_GE(sim::NowUs() - sent_us, 400000u);
        }
        if (command == 'V') {
            EXPECT_GE(sim::NowUs() - sent_us, 1500000u);
        }
        if (command == 'A') {
            EXPECT_EQ(sim::Device(alpha_).identity.s_version, NewVersion) << "in force from the R6 on";
        } else if (k > 0) {
            EXPECT_EQ(sim::Device(alpha_).identity.s_version, OldVersion);
            EXPECT_FALSE(sim::Device(alpha_).application_valid);
        }
    }
    const sim::DeviceView& view = sim::Device(alpha_);
    EXPECT_EQ(view.flash, application);
    EXPECT_TRUE(view.application_valid);
    EXPECT_EQ(view.session, sim::Session::None);
    EXPECT_EQ(view.stats.frames, 227u);
    EXPECT_EQ(view.stats.activations, 1u);
    EXPECT_EQ(view.stats.by_command['W'], 223u);

    // After 'A' the bootloader stays and answers, also the closing frame again
    // (a retry after a lost R6), and the new identity.
    EXPECT_EQ(Tag(Transact(frames.back())), "R6");
    EXPECT_EQ(Word(Plain(Transact(Identify)), 9), NewVersion);
    sim::RunFor(5000);
    EXPECT_TRUE(ProbeAnswered());
}

TEST_F(SimDevice, RefusalsAndFailedChecks) {
    const uint32_t crc = sim::Crc32(sim::ModelApplication(sim::AlphaHwId, sim::ModelBCode).data(), sim::ApplicationSize);
    const struct {
        const char* name;
        std::vector<Bytes> before;  // each answered as it should be
        Bytes frame;
        const char* tag;
    } cases[] = {
        {"erase outside a session", {}, Erase(0x41), "R9:1"},
        {"a block outside a session", {}, Block(0x42, 'W', 0, 0x00), "R9:1"},
        {"a block before the erase", {Start(0x40)}, Block(0x42, 'W', 0, 0x00), "R9:1"},
        {"activation before the verify", {Start(0x40), Erase(0x41), Block(0x42, 'W', 0, 0)}, Activate(0x43, crc),
         "R9:1"},
        {"another model's session", {}, Start(0x40, sim::BravoHwId), "R9:2"},
        {"a block address off the block grid", {Start(0x40), Erase(0x41)}, Block(0x42, 'W', 80, 0), "R9:3"},
        {"a block beyond the application", {Start(0x40), Erase(0x41)}, Block(0x42, 'W', sim::ApplicationSize, 0),
         "R9:3"},
        {"an erase beyond the application", {Start(0x40)},
         Request(0x41, 'E', Cat({Le(160, 3), Le(sim::ApplicationSize, 3)})), "R9:3"},
        {"an unknown command", {}, Request(0x44, 'Z', {}), "R9:1"},
        // The flash holds one 0x00 block and 0xFF elsewhere, not the application.
        {"a wrong application CRC", {Start(0x40), Erase(0x41), Block(0x42, 'V', 0, 0x00)}, Activate(0x43, crc), "R7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ConnectDevice(alpha_);  // power-on: no session
        for (const Bytes& frame : c.before) {
            const std::string tag = Tag(Transact(frame));
            ASSERT_TRUE(tag == "R8" || tag == "R5") << tag;
        }
        EXPECT_EQ(Tag(Transact(c.frame)), c.tag);
        EXPECT_EQ(sim::Device(alpha_).identity.s_version, OldVersion);
    }
}

// A frame that comes while the device is still busy waits for its turn.
TEST_F(SimDevice, FramesAreHandledOneAfterAnother) {
    sim::ConnectDevice(alpha_);
    ASSERT_EQ(Tag(Transact(Start(0x40))), "R8");
    const Bytes erase = Erase(0x41);
    Write(erase);
    Write(Identify);
    const Bytes got = Collect(600);
    ASSERT_EQ(got.size(), erase.size() + Identify.size() + 7 + 22);
    const auto first = got.begin() + long(erase.size() + Identify.size());
    EXPECT_EQ(Tag(Bytes(first, first + 7)), "R5");
    EXPECT_EQ(Tag(Bytes(first + 7, got.end())), "R1");
}

TEST_F(SimDevice, FlashBitsCanOnlyBeCleared) {
    sim::ConnectDevice(alpha_);
    ASSERT_EQ(Tag(Transact(Start(0x40))), "R8");
    ASSERT_EQ(Tag(Transact(Erase(0x41))), "R5");
    const Bytes erased(sim::ApplicationSize, 0xFF);
    EXPECT_EQ(sim::Device(alpha_).flash, erased);
    ASSERT_EQ(Tag(Transact(Block(0x42, 'W', 320, 0xF0))), "R8");
    ASSERT_EQ(Tag(Transact(Block(0x43, 'W', 320, 0x3C))), "R8");
    ASSERT_EQ(Tag(Transact(Block(0x43, 'W', 320, 0x3C))), "R8");  // the same frame again
    const Bytes& flash = sim::Device(alpha_).flash;
    EXPECT_EQ(Bytes(flash.begin() + 320, flash.begin() + 480), Bytes(160, 0x30));
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 320), Bytes(320, 0xFF));
    EXPECT_EQ(Bytes(flash.begin() + 480, flash.end()), Bytes(sim::ApplicationSize - 480, 0xFF));
    EXPECT_EQ(sim::Device(alpha_).stats.repeats, 1u);
}

TEST_F(SimDevice, ListenWindowStartsAValidApplication) {
    sim::ConnectDevice(alpha_);
    sim::RunFor(2990);
    EXPECT_EQ(sim::Device(alpha_).state, sim::BootState::Listening);
    sim::RunFor(20);
    EXPECT_EQ(sim::Device(alpha_).state, sim::BootState::Application);
    EXPECT_FALSE(ProbeAnswered());
    EXPECT_TRUE(Transact(Identify, 100).empty());
    EXPECT_EQ(sim::Device(alpha_).stats.probes, 0u);
}

TEST_F(SimDevice, ProbeOrFrameWithinTheWindowHoldsTheBootloader) {
    for (bool by_probe : {true, false}) {
        SCOPED_TRACE(by_probe ? "probe" : "frame");
        sim::ConnectDevice(alpha_);
        sim::RunFor(2900);
        if (by_probe)
            ASSERT_TRUE(ProbeAnswered());
        else
            ASSERT_EQ(Tag(Transact(Identify)), "R1");
        sim::RunFor(10000);
        EXPECT_EQ(sim::Device(alpha_).state, sim::BootState::Held);
        EXPECT_TRUE(ProbeAnswered());
    }
}

TEST_F(SimDevice, DeviceWithoutValidApplicationStaysInItsBootloader) {
    sim::ConnectDevice(alpha_);
    ASSERT_EQ(Tag(Transact(Start(0x40))), "R8");
    ASSERT_EQ(Tag(Transact(Erase(0x41))), "R5");
    sim::DisconnectDevice(alpha_);
    EXPECT_EQ(sim::Device(alpha_).state, sim::BootState::Off);
    sim::ConnectDevice(alpha_);  // power-on, nothing sent within the window
    sim::RunFor(5000);
    EXPECT_NE(sim::Device(alpha_).state, sim::BootState::Application);
    EXPECT_TRUE(ProbeAnswered());
    EXPECT_EQ(sim::Device(alpha_).flash, Bytes(sim::ApplicationSize, 0xFF)) << "the flash outlives the power-off";
}

TEST_F(SimDevice, BreakResetsTheBootloader) {
    sim::ConnectDevice(alpha_);
    ASSERT_EQ(Tag(Transact(Start(0x40))), "R8");
    ASSERT_EQ(Tag(Transact(Erase(0x41))), "R5");
    ASSERT_EQ(FT_SetBreakOn(handle_), FT_OK);
    HostSleep(20);
    ASSERT_EQ(FT_SetBreakOff(handle_), FT_OK);
    EXPECT_EQ(sim::Device(alpha_).session, sim::Session::None);
    EXPECT_EQ(Tag(Transact(Block(0x42, 'W', 0, 0))), "R9:1") << "the session ended";

    // A device that started its application is back in its bootloader after a
    // break, with a new window.
    const int bravo = sim::AddModelDevice(sim::BravoHwId, OldVersion);
    sim::ConnectDevice(bravo);
    sim::RunFor(3100);
    ASSERT_EQ(sim::Device(bravo).state, sim::BootState::Application);
    ASSERT_FALSE(ProbeAnswered());
    ASSERT_EQ(FT_SetBreakOn(handle_), FT_OK);
    HostSleep(20);
    ASSERT_EQ(FT_SetBreakOff(handle_), FT_OK);
    EXPECT_EQ(sim::Device(bravo).state, sim::BootState::Listening);
    EXPECT_TRUE(ProbeAnswered());
}

TEST_F(SimDevice, ListenWindowCountsFromTheEndOfTheBreak) {
    sim::ConnectDevice(alpha_);
    ASSERT_TRUE(ProbeAnswered());
    ASSERT_EQ(FT_SetBreakOn(handle_), FT_OK);
    HostSleep(1000);
    ASSERT_EQ(FT_SetBreakOff(handle_), FT_OK);
    sim::RunFor(2990);
    EXPECT_EQ(sim::Device(alpha_).state, sim::BootState::Listening);
    sim::RunFor(20);
    EXPECT_EQ(sim::Device(alpha_).state, sim::BootState::Application);
    EXPECT_FALSE(ProbeAnswered());
}

TEST_F(SimDevice, BridgePassesBytesToTheDownstreamDevice) {
    const int behind = sim::AddModelDevice(sim::BravoHwId, 0x0120);
    sim::ConnectDevice(alpha_);
    ASSERT_EQ(Tag(Transact(Bridge)), "");  // nothing behind it yet: no answer at all
    EXPECT_FALSE(sim::Device(alpha_).bridging);

    sim::ConnectBehind(alpha_, behind);
    sim::RunFor(3100);  // the device behind starts its application meanwhile
    ASSERT_EQ(sim::Device(behind).state, sim::BootState::Application);
    ASSERT_EQ(Tag(Transact(Bridge)), "R2");
    sim::RunFor(1);
    EXPECT_TRUE(sim::Device(alpha_).bridging);
    EXPECT_EQ(sim::Device(behind).state, sim::BootState::Listening) << "the bridge resets the device behind";

    const uint32_t alpha_probes = sim::Device(alpha_).stats.probes;
    EXPECT_TRUE(ProbeAnswered());
    EXPECT_EQ(sim::Device(behind).stats.probes, 1u);
    EXPECT_EQ(sim::Device(alpha_).stats.probes, alpha_probes);
    const Bytes plain = Plain(Transact(Identify));
    ASSERT_EQ(plain.size(), 17u);
    EXPECT_EQ(Word(plain, 3), sim::BravoHwId);
    EXPECT_EQ(Word(plain, 9), 0x0120);

    // A session behind the bridge changes only the device behind.
    ASSERT_EQ(Tag(Transact(Request(0x40, 'S', Cat({Le(sim::BravoHwId, 2), Le(sim::ModelBCode, 2)})))), "R8");
    ASSERT_EQ(Tag(Transact(Erase(0x41))), "R5");
    EXPECT_EQ(sim::Device(behind).flash, Bytes(sim::ApplicationSize, 0xFF));
    EXPECT_EQ(sim::Device(alpha_).flash, sim::ModelApplication(sim::AlphaHwId, OldVersion));

    // The break ends bridge mode: the direct device answers again.
    ASSERT_EQ(FT_SetBreakOn(handle_), FT_OK);
    HostSleep(20);
    ASSERT_EQ(FT_SetBreakOff(handle_), FT_OK);
    EXPECT_FALSE(sim::Device(alpha_).bridging);
    EXPECT_EQ(Word(Plain(Transact(Identify)), 3), sim::AlphaHwId);
}

// A repeated frame is told apart by its cause: the bridge request sent again to a
// device with nothing behind it is the program's design (three attempts, a break
// before each later one); any other repeat, the bridge request to a bridging
// device included, is a retry after a reply that did not come.
TEST_F(SimDevice, RepeatsOfAnUnansweredBridgeRequestAreToldFromRetries) {
    const auto Break = [this] {
        ASSERT_EQ(FT_SetBreakOn(handle_), FT_OK);
        HostSleep(20);
        ASSERT_EQ(FT_SetBreakOff(handle_), FT_OK);
    };
    sim::ConnectDevice(alpha_);
    ASSERT_EQ(Tag(Transact(Bridge, 1000)), "");
    for (int attempt = 2; attempt <= 3; ++attempt) {
        Break();
        ASSERT_EQ(Tag(Transact(Bridge, 1000)), "");
    }
    EXPECT_EQ(sim::Device(alpha_).stats.repeats, 2u);
    EXPECT_EQ(sim::Device(alpha_).stats.bridge_repeats, 2u);

    sim::RefuseCommand(alpha_, 'I', 0, 0, 1);
    EXPECT_EQ(Tag(Transact(Identify, 1000)), "");
    EXPECT_EQ(Tag(Transact(Identify)), "R1");
    EXPECT_EQ(sim::Device(alpha_).stats.repeats, 3u);
    EXPECT_EQ(sim::Device(alpha_).stats.bridge_repeats, 2u) << "a retry of the identity request";

    const int behind = sim::AddModelDevice(sim::BravoHwId, OldVersion);
    sim::ConnectBehind(alpha_, behind);
    sim::RefuseCommand(alpha_, 'B', 0, 0, 1);
    EXPECT_EQ(Tag(Transact(Bridge, 1000)), "");
    Break();
    EXPECT_EQ(Tag(Transact(Bridge)), "R2");
    EXPECT_EQ(sim::Device(alpha_).stats.repeats, 4u);
    EXPECT_EQ(sim::Device(alpha_).stats.bridge_repeats, 2u) << "a device with one behind it answers: a retry";
}

TEST_F(SimDevice, ScriptedRefusalsAndWithheldReplies) {
    sim::ConnectDevice(alpha_);
    sim::RefuseCommand(alpha_, 'I', 9, 2, 1);
    sim::RefuseCommand(alpha_, 'S', 0, 0, 2);
    EXPECT_EQ(Tag(Transact(Identify)), "R9:2");
    EXPECT_EQ(Tag(Transact(Identify)), "R1") << "only once";
    EXPECT_EQ(Tag(Transact(Start(0x40), 1000)), "");
    EXPECT_EQ(Tag(Transact(Start(0x40), 1000)), "");
    EXPECT_EQ(Tag(Transact(Start(0x40))), "R8");
    EXPECT_EQ(sim::Device(alpha_).stats.repeats, 3u);
}

TEST_F(SimDevice, OperatorUnplugsAfterActivationAndPlugsTheNext) {
    const int next = sim::AddModelDevice(sim::BravoHwId, OldVersion);
    sim::UnplugAfterActivation(alpha_, 500);
    sim::PlugAfterRemoval(alpha_, next, 1000);
    sim::ConnectDevice(alpha_);
    const Bytes application = sim::ModelApplication(sim::AlphaHwId, sim::ModelBCode);
    for (const Bytes& frame : sim::MakeUpdateFrames(sim::AlphaHwId, sim::ModelBCode, NewVersion, application))
        ASSERT_NE(Tag(Transact(frame, 4000)), "");
    const uint64_t activated_us = sim::NowUs();
    sim::RunFor(490);
    EXPECT_NE(sim::Device(alpha_).state, sim::BootState::Off);
    sim::RunFor(20);
    EXPECT_EQ(sim::Device(alpha_).state, sim::BootState::Off);
    EXPECT_EQ(sim::Device(next).state, sim::BootState::Off);
    sim::RunFor(1000);
    EXPECT_EQ(sim::Device(next).state, sim::BootState::Listening);
    EXPECT_EQ(Word(Plain(Transact(Identify)), 3), sim::BravoHwId);
    EXPECT_LT(sim::NowUs() - activated_us, 2000000u);
}
