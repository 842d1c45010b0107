// The device side of the link frames: the bootloader's reply maker, its reader of
// request frames, and request builders for tests that play a session by hand.
// Pure functions and plain state; used by the simulated devices on the world's
// thread. The CRC here is written afresh so that it checks the program's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/sim.h"

namespace sim {

constexpr uint8_t DeviceRequestStart = 0x35;
constexpr uint8_t DeviceReplyStart = 0xAD;
constexpr uint8_t DeviceReplyAddend = 0x5D;      // scrambling: wire = (p ^ match) - addend
constexpr uint16_t DeviceCrcInitial = 0x7777;
constexpr uint32_t MaxRequestData = 4088;        // longer frames are dropped unread
constexpr uint32_t InterByteLimitUs = 50000;     // a frame that stalls longer is dropped
constexpr uint8_t DeviceProbe[5] = {0x35, 0x3A, 0xF0, 0x01, 0x64};
constexpr uint8_t DeviceShortAnswer[2] = {0xAC, 0x3A};

// Reflected CRC-16/CCITT (polynomial 0x8408) from initial, no final XOR, bit by bit.
uint16_t DeviceCrc16(const uint8_t* bytes, size_t count, uint16_t initial = DeviceCrcInitial);

// A reply frame on the wire: AD, match, n, the payload scrambled, the CRC-16 of
// bytes 0..n+2 as sent, low byte first. payload is plain and at most 255 bytes.
Bytes MakeReply(uint8_t match, const Bytes& plain_payload);

// A request frame: 35, match, command, L (little-endian), data, the CRC-16 of
// bytes 0..4+L, low byte first. data shorter than length is padded with zeros;
// length 0 means data.size().
Bytes MakeRequest(uint8_t match, uint8_t command, const Bytes& data, uint32_t length = 0);

// The frames that update a device of (hw_id, b_code) to application and
// new_version, as the built-in images carry them: S, E, W for blocks 0..222, V for
// block 223, A, every frame with L = 163, frame k with match byte 0x40 + k.
std::vector<Bytes> MakeUpdateFrames(uint16_t hw_id, uint16_t b_code, uint16_t new_version,
                                    const Bytes& application);

// --- Reading request frames ---------------------------------------------------

struct ReaderDrops {
    uint32_t garbage = 0;  // bytes outside a frame (not a frame start)
    uint32_t crc = 0;      // whole frames whose residue was not 0
    uint32_t stall = 0;    // partial frames whose next byte came too late
    uint32_t length = 0;   // frames whose L was above MaxRequestData
};

struct RequestReader {
    Bytes frame;              // the frame being gathered
    uint64_t last_us = 0;     // arrival of its latest byte
    ReaderDrops drops;
};

enum class ReadResult { None, Probe, Frame };

// Feeds one byte that arrived at at_us. On Frame, frame holds the whole request
// (CRC checked); on Probe, the five probe bytes were seen at a frame start. Either
// way the reader is ready for the next frame afterwards.
ReadResult FeedRequestByte(RequestReader& reader, uint8_t byte, uint64_t at_us, Bytes& frame);

// Drops a partial frame whose next byte would now come too late (for a view of the
// counts between bytes); FeedRequestByte does the same on its own.
void ExpireStalledFrame(RequestReader& reader, uint64_t now_us);

void ResetReader(RequestReader& reader);  // forgets the partial frame, keeps the counts

}  // namespace sim
