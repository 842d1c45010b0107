// The units of the fault campaign's bench: simulated devices of the model alone
// or in a bridged pair, how they are plugged in, and what they hold against the
// built-in package.
#pragma once

#include <cstdint>
#include <vector>

#include "update_fixture.h"

namespace faults_test {

using sim::Bytes;

constexpr int AlphaSlot = 0, BravoSlot = 1;

inline uint16_t HeaderWord(const uint8_t* image, size_t at) { return uint16_t(image[at] | (image[at + 1] << 8)); }

// What a device of the model holds once the built-in package is installed.
struct Installed {
    Bytes application;
    uint16_t s_version;
};
inline Installed InstalledBy(int slot) {
    const uint8_t* image = BuiltInCatalogue.image[slot];
    return {sim::ModelApplication(HeaderWord(image, 6), HeaderWord(image, 8)), HeaderWord(image, 10)};
}
inline int SlotOf(uint16_t hw_id) { return hw_id == sim::AlphaHwId ? AlphaSlot : BravoSlot; }

inline bool Verified(int id) {
    const sim::DeviceView& d = sim::Device(id);
    const Installed want = InstalledBy(SlotOf(d.identity.hw_id));
    return d.flash == want.application && d.identity.s_version == want.s_version && d.application_valid;
}

// The frames a device of the model receives in one pass, as the program plays
// them: the stream's frames but the closing one, the identity read once more,
// then the closing frame. 228 in all for the built-in images.
inline std::vector<Bytes> PassFrames(int slot) {
    const std::vector<update_test::StreamEntry> entries = update_test::WalkImage(BuiltInCatalogue.image[slot]);
    std::vector<Bytes> frames;
    for (size_t k = 0; k + 1 < entries.size(); ++k) frames.push_back(entries[k].payload);
    frames.push_back(update_test::StoredFrame(IdentityRequest));
    frames.push_back(entries.back().payload);
    return frames;
}

// One thing the operator plugs in: a device alone, or a device with another one
// behind its bridge.
struct Unit {
    int direct = -1;
    int behind = -1;  // -1: none
    uint16_t direct_version = 0, behind_version = 0;  // what they were made with
};
constexpr uint16_t DirectVersion = 0x0130, BehindVersion = 0x0120;  // what AddUnit gives them

// A device made by sim::AddModelDevice that still holds what it was made with.
inline bool Untouched(int id, uint16_t s_version) {
    const sim::DeviceView& d = sim::Device(id);
    return d.identity.s_version == s_version && d.application_valid &&
           d.flash == sim::ModelApplication(d.identity.hw_id, s_version);
}

inline Unit AddUnit(bool bridged, uint16_t direct_hw = sim::AlphaHwId, uint16_t direct_version = DirectVersion,
                    uint16_t behind_hw = sim::BravoHwId, uint16_t behind_version = BehindVersion) {
    Unit unit;
    unit.direct = sim::AddModelDevice(direct_hw, direct_version);
    unit.direct_version = direct_version;
    if (bridged) {
        unit.behind = sim::AddModelDevice(behind_hw, behind_version);
        unit.behind_version = behind_version;
    }
    return unit;
}
inline void Connect(const Unit& unit) {
    sim::ConnectDevice(unit.direct);
    if (unit.behind >= 0) sim::ConnectBehind(unit.direct, unit.behind);
}
inline void Disconnect(const Unit& unit) {
    if (unit.behind >= 0) sim::DisconnectDevice(unit.behind);
    sim::DisconnectDevice(unit.direct);
}
inline bool UnitVerified(const Unit& unit) { return Verified(unit.direct) && (unit.behind < 0 || Verified(unit.behind)); }

// Done reported for the device on the line while the device behind its bridge
// was never programmed: the unit was taken for a single device.
inline bool LooksSingle(const Unit& unit) {
    return unit.behind >= 0 && Verified(unit.direct) && Untouched(unit.behind, unit.behind_version) &&
           update_test::CommandCount(unit.behind, 'S') == 0;
}

}  // namespace faults_test
