// The noise kinds of the campaign and their rates: played by the noise runs, and
// read by the page check to work out how often the bridge request fails.
#pragma once

#include <cstdint>

namespace faults_test {

// Chances in parts per million: per byte for bit errors and drops, per request
// for stray bytes, per reply for duplicates and late replies.
struct NoiseKind {
    const char* name;
    uint32_t bit_to_device = 0, bit_to_program = 0;
    uint32_t drop_to_device = 0, drop_to_program = 0;
    uint32_t stray_before_reply = 0;
    uint32_t duplicate_reply = 0;
    uint32_t late_reply = 0;
};

inline NoiseKind Kind(const char* name, uint32_t NoiseKind::*field, uint32_t ppm) {
    NoiseKind kind;
    kind.name = name;
    kind.*field = ppm;
    return kind;
}

inline const NoiseKind Kinds[] = {
    Kind("Bit errors towards the device, 1e-4 per byte", &NoiseKind::bit_to_device, 100),
    Kind("Bit errors towards the device, 1e-3 per byte", &NoiseKind::bit_to_device, 1000),
    Kind("Bit errors towards the device, 5e-3 per byte", &NoiseKind::bit_to_device, 5000),
    Kind("Bit errors towards the program, 1e-4 per byte", &NoiseKind::bit_to_program, 100),
    Kind("Bit errors towards the program, 1e-3 per byte", &NoiseKind::bit_to_program, 1000),
    Kind("Bit errors towards the program, 5e-3 per byte", &NoiseKind::bit_to_program, 5000),
    Kind("Bytes dropped towards the device, 1e-3 per byte", &NoiseKind::drop_to_device, 1000),
    Kind("Bytes dropped towards the program, 1e-3 per byte", &NoiseKind::drop_to_program, 1000),
    Kind("1 to 8 stray bytes before the reply, 5 % of requests", &NoiseKind::stray_before_reply, 50000),
    Kind("Reply sent twice, 5 % of replies", &NoiseKind::duplicate_reply, 50000),
    Kind("Reply later than its limit, 2 % of replies", &NoiseKind::late_reply, 20000),
};

// A burst of stray bytes is 1 to StrayBurstMaxBytes long; each of its bytes is a
// reply start (0xAD) one time in StrayPicks, a short answer start (0xAC) one time
// in StrayPicks, and any byte otherwise.
constexpr uint32_t StrayBurstMaxBytes = 8;
constexpr uint32_t StrayPicks = 8;

}  // namespace faults_test
