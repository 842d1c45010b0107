// A soak: 500 units updated in a row, Yes to every question and No after the
// last, alone and in bridged pairs of both models. Every device must be done and
// verified, and what the program resets between devices (the link's fault count,
// the echo setting, the closing frame held back, the status log) must never carry
// over from one device to the next, also after cycles that left it set.
#include <string>
#include <vector>

#include "design_numbers.h"
#include "faults_fixture.h"
#include "tests/core/messages.h"

namespace {

using namespace faults_test;
using update_test::Rows;

constexpr int Units = 500;
constexpr uint32_t UnplugAfterActivationMs = 200;
constexpr uint32_t NextUnitAfterMs = 1000;

class Soak : public FaultsTest {};

TEST_F(Soak, FiveHundredUnitsInARowLeaveNothingBehind) {
    struct Planned {
        Unit unit;
        uint16_t direct_hw;
        bool fail_a_write;      // one write of its direct pass fails: LinkFault ends the cycle set
        bool lose_an_identity;  // the identity read before its closing frame loses one reply:
                                // the echo setting ends the cycle toggled
    };
    std::vector<Planned> plan;
    for (int i = 0; i < Units; ++i) {
        const bool bridged = i % 3 == 2;
        const uint16_t hw = i % 2 == 0 ? sim::AlphaHwId : sim::BravoHwId;
        const uint16_t other = hw == sim::AlphaHwId ? sim::BravoHwId : sim::AlphaHwId;
        Planned p;
        p.unit = AddUnit(bridged, hw, uint16_t(0x0100 + i % 0x3F), other, uint16_t(0x0100 + (i + 7) % 0x3F));
        p.direct_hw = hw;
        // One in ten: each failed call stays a rule that the world checks at every call.
        p.fail_a_write = i % 10 == 3;
        p.lose_an_identity = i % 7 == 4;
        plan.push_back(p);
    }
    // The operator's rules: each device on the line is pulled soon after its
    // activation and the next unit plugged in where it was; a device behind a
    // bridge waits behind its unit's device from the start (the bridge resets it).
    for (int i = 0; i < Units; ++i) {
        const Unit& unit = plan[i].unit;
        if (unit.behind >= 0) sim::ConnectBehind(unit.direct, unit.behind);
        sim::UnplugAfterActivation(unit.direct, UnplugAfterActivationMs);
        if (i + 1 < Units) sim::PlugAfterRemoval(unit.direct, plan[i + 1].unit.direct, NextUnitAfterMs);
    }
    sim::ConnectDevice(plan[0].unit.direct);
    sim::PlugAdapter(true);
    sim::ScriptBoxAnswers(std::vector<int>(Units - 1, HostAnswerYes));

    const std::vector<Bytes> frames[2] = {PassFrames(AlphaSlot), PassFrames(BravoSlot)};
    const Bytes identity = update_test::StoredFrame(IdentityRequest);

    // Checks at the writes of the program, which it makes with its own state as
    // it is at that moment.
    struct Watch {
        size_t cycle = 0;            // boxes answered so far: the current unit
        bool first = true;           // the next write is the cycle's first
        bool identity_seen = false;  // the cycle wrote its first identity request
        int pass_slot = -1;          // the image being played, -1: none
        size_t next = 0;             // its next frame not written yet
        uint32_t cycles_checked = 0;
        uint32_t ended_with_fault = 0, ended_with_echo_skip = 0;  // cycles that left them set
        std::vector<std::string> leaks;
        std::vector<bool> leaked = std::vector<bool>(Units + 1, false);
    };
    auto watch = std::make_shared<Watch>();
    auto leak = [watch](const std::string& what) {
        watch->leaked[watch->cycle < Units ? watch->cycle : Units] = true;
        if (watch->leaks.size() < 20) watch->leaks.push_back("unit " + std::to_string(watch->cycle) + ": " + what);
    };
    OnWrite([&, watch, leak](const Bytes& written) {
        if (sim::Boxes().size() != watch->cycle) {
            watch->cycle = sim::Boxes().size();
            watch->first = true;
        }
        if (watch->first) {
            // A new cycle: its log holds only its own lines, the fault count was
            // cleared by its connection.
            watch->first = false;
            watch->identity_seen = false;
            watch->pass_slot = -1;
            ++watch->cycles_checked;
            if (!IsProbe(written)) leak("the cycle did not begin with a probe");
            const Rows rows = LogRows();
            if (rows != Rows{msg::AdapterOk, msg::Searching}) {
                std::string shown;
                for (const std::string& row : rows) shown += "[" + row + "]";
                leak("the log at the first probe: " + shown);
            }
            if (LinkFault != 0) leak("LinkFault " + std::to_string(LinkFault) + " at the first probe");
        }
        if (written == identity && !watch->identity_seen) {
            watch->identity_seen = true;
            if (EchoSkip != 0) leak("EchoSkip 1 at the cycle's first identity request");
        }
        if (written.size() > 6 && written[2] == 'S') {
            // Each pass starts with an empty closing frame, whatever the pass
            // before it (or the device before) left there.
            watch->pass_slot = SlotOf(uint16_t(written[5] | (written[6] << 8)));
            watch->next = 0;
            if (DeferredFrame.length != 0) leak("a closing frame was held at the start of a pass");
        }
        if (watch->pass_slot < 0 || watch->cycle >= plan.size()) return;
        const std::vector<Bytes>& pass = frames[watch->pass_slot];
        if (watch->next >= pass.size() || written != pass[watch->next]) return;
        const Planned& p = plan[watch->cycle];
        const bool direct_pass = watch->pass_slot == SlotOf(p.direct_hw);
        if (direct_pass && p.fail_a_write && watch->next == 50)
            sim::FailCall(sim::Call::Write, sim::CallCount(sim::Call::Write), 1);
        if (direct_pass && p.lose_an_identity && watch->next + 2 == pass.size())
            sim::RefuseCommand(p.unit.direct, 'I', 0, 0, 1);
        if (direct_pass && watch->next + 1 == pass.size()) {
            // Once the closing frame is through, the cycle's state is what the
            // next cycle starts from.
            sim::At(sim::NowUs() + 150000, [watch] {
                watch->ended_with_fault += LinkFault != 0;
                watch->ended_with_echo_skip += EchoSkip != 0;
            });
        }
        ++watch->next;
    });

    const WorkerEnd end = RunWorker(uint64_t(Units) * 120000);
    ASSERT_TRUE(end.returned) << "the worker was still running after " << sim::Boxes().size() << " units";
    EXPECT_EQ(sim::Boxes().size(), size_t(Units));
    EXPECT_EQ(sim::PostedCommands(), std::vector<unsigned>{design::CmdExit});
    EXPECT_EQ(watch->cycles_checked, uint32_t(Units)) << "one cycle per unit: none failed";
    EXPECT_TRUE(watch->leaks.empty()) << watch->leaks.front();
    // The leak checks had something to catch: every unit planned to leave the
    // state set did so.
    uint32_t failing_writes = 0, lost_identities = 0;
    for (const Planned& p : plan) {
        failing_writes += p.fail_a_write;
        lost_identities += p.lose_an_identity;
    }
    EXPECT_EQ(watch->ended_with_fault, failing_writes);
    EXPECT_EQ(watch->ended_with_echo_skip, lost_identities);

    int devices = 0;
    for (const Planned& p : plan) devices += p.unit.behind >= 0 ? 2 : 1;
    const std::string kind = "Soak: " + std::to_string(Units) + " units in a row (" + std::to_string(devices) +
                             " devices, one unit in three bridged), one run per unit";
    for (int i = 0; i < Units; ++i) {
        SCOPED_TRACE("unit " + std::to_string(i));
        const Unit& unit = plan[i].unit;
        bool right = !watch->leaked[i];
        for (int id : {unit.direct, unit.behind}) {
            if (id < 0) continue;
            const sim::DeviceView& d = sim::Device(id);
            EXPECT_TRUE(Verified(id)) << "device " << id;
            EXPECT_EQ(d.stats.activations, 1u);
            right = right && Verified(id) && d.stats.activations == 1;
            // Every closing frame it got was its own model's.
            const Bytes own_closing = frames[SlotOf(d.identity.hw_id)].back();
            for (const auto& frame : sim::DeviceFrames(id)) {
                if (frame.bytes[2] != 'A') continue;
                EXPECT_EQ(frame.bytes, own_closing);
                right = right && frame.bytes == own_closing;
            }
        }
        Count(Section::Soak, kind, right ? Outcome::DoneAtOnce : Outcome::Wrong, Outcome::DoneAtOnce);
    }
}

}  // namespace
