// The key of a state at a cycle's start, and the poison of what it drops.
#include "states_key.h"

#include <cstring>

#include "design_numbers.h"
#include "tests/core/program_state.h"

namespace fault_states {

namespace {

using faults_test::Bytes;

template <typename T>
void Append(Bytes& out, const T& value) {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), at, at + sizeof value);
}

// Reply-start bytes and the short answer's, over and over, from a phase.
void FillHostile(uint8_t* bytes, size_t size, size_t phase) {
    const uint8_t pattern[] = {uint8_t(design::ReplyStart), uint8_t(design::ShortAnswer[0]),
                               uint8_t(design::ShortAnswer[1])};
    for (size_t k = 0; k < size; ++k) bytes[k] = pattern[(k + phase) % sizeof pattern];
}

// The unit whose state is poisoned, for the rows that need its devices.
const faults_test::Unit* Poisoned = nullptr;

// The program's process-wide fields that the key drops, each with why what it
// holds at a cycle's start cannot change what follows, and its poison. A cycle
// starts with the adapter's acquisition (AcquireAdapter), which returns only
// after a connection that succeeded.
struct DroppedField {
    const char* name;
    void (*poison)();
};
constexpr DroppedField DroppedProgramFields[] = {
    // Set to 0 by the connection that ends the acquisition (ConnectAdapter), and
    // read only after it (the exchange, the detection wait).
    {"LinkFault", [] { LinkFault = 1; }},
    // Set to 0 at the start of every identity query, and the first exchange of a
    // cycle is its first identity query's (the detection only probes).
    {"EchoSkip", [] { EchoSkip = 1; }},
    // Moves the spinner of "Reconnect device please. (x)" and nothing else; the
    // operator reads that line by its text before the spinner.
    {"SpinnerIndex", [] { SpinnerIndex = (SpinnerIndex + 2) % 4; }},
    // Set to 0 at the start of every detection wait, before the first answer counts.
    {"AnswerCount", [] { AnswerCount = design::AnswersToDetect - 1; }},
    // Written by every identity query, whole on success and cleared on failure,
    // and read only after a query that succeeded (the log, the package's choice,
    // the box for a model without one).
    {"DeviceIdentity",
     [] {
         const sim::Identity id = sim::Device(Poisoned->direct).identity;
         const faults_test::Installed installed = faults_test::InstalledBy(faults_test::SlotOf(id.hw_id));
         DeviceIdentity = DeviceIdentityWords{id.hw_id, id.b_code, installed.s_version, 0x0BAD, 0x0BAD};
     }},
    // Emptied at the start of every programming pass, which is the only place
    // that holds a closing frame back and the only one that sends it.
    {"DeferredFrame",
     [] {
         const sim::Identity id = sim::Device(Poisoned->direct).identity;
         const int other = faults_test::SlotOf(id.hw_id) == faults_test::AlphaSlot ? faults_test::BravoSlot
                                                                                    : faults_test::AlphaSlot;
         const Bytes closing = faults_test::PassFrames(other).back();
         std::memcpy(DeferredFrame.bytes, closing.data(), closing.size());
         DeferredFrame.length = uint32_t(closing.size());
     }},
    // Every request is placed whole before it is written or compared with its
    // echo (PlaceRequest), and only its count of bytes is read.
    {"RequestBuffer",
     [] {
         FillHostile(RequestBuffer.bytes, sizeof RequestBuffer.bytes, 0);
         RequestBuffer.count = design::RequestFrameBytes;
     }},
    // Emptied by every exchange before it takes a byte, and read (the identity's
    // words, a reply's tag) only after an exchange that accepted a reply, within it.
    {"ReplyBuffer",
     [] {
         FillHostile(ReplyBuffer.bytes, sizeof ReplyBuffer.bytes, 1);
         ReplyBuffer.count = design::IdentityReplyBytes;
     }},
};

}  // namespace

bool AppendKey(Bytes& out, const faults_test::Operator& op, KeyParts& parts) {
    const size_t start = out.size();
    // Every pending event must be the operator's (its next look and the reactions
    // it has under way, which its own state names) or a device's listen window.
    if (!sim::AppendWorldState(out, op.PendingEvents(), sim::FlashCopy::LiveOnly)) {
        out.resize(start);
        return false;
    }
    uint64_t events = 0;
    std::memcpy(&events, out.data() + start, sizeof events);
    parts.clock_end = start + sizeof events + events * (sizeof(int) + sizeof(uint64_t));
    parts.world_end = out.size();
    // Of the program: what is kept beside the dropped fields above.
    Append(out, Adapter != nullptr);
    Append(out, MainWindow != nullptr);
    Append(out, FirmwareCatalogue == &BuiltInCatalogue);
    Append(out, StatusSnapshot());
    parts.program_end = out.size();
    op.AppendState(out);
    return true;
}

void PoisonDropped(const faults_test::Unit& unit, faults_test::Operator& op) {
    op.OverwriteUpToDateCount(faults_test::Operator::UpToDateRetriesSeen - 1);
    Poisoned = &unit;
    for (const DroppedField& field : DroppedProgramFields) field.poison();
    for (int id : {unit.direct, unit.behind}) {
        if (id < 0) continue;
        const int slot = faults_test::SlotOf(sim::Device(id).identity.hw_id);
        sim::OverwriteDeadFlash(id, faults_test::InstalledBy(slot).application);
    }
    Poisoned = nullptr;
}

}  // namespace fault_states
