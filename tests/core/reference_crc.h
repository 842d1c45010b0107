// The tests' one reference for the link's CRC-16, written apart from the
// program's and the simulated device's: reflected CCITT, polynomial 0x8408, from
// the design's initial value, no final XOR, bit by bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "design_numbers.h"

inline uint16_t ReferenceCrc16(const uint8_t* bytes, size_t count) {
    uint16_t crc = static_cast<uint16_t>(design::CrcInitial);
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return crc;
}

inline uint16_t ReferenceCrc16(const std::vector<uint8_t>& bytes) { return ReferenceCrc16(bytes.data(), bytes.size()); }
