// The device side of the link frames: CRCs, reply maker, request reader and builders.
#include "sim/device_frames.h"

#include <cstring>

namespace sim {

uint16_t DeviceCrc16(const uint8_t* bytes, size_t count, uint16_t initial) {
    uint16_t crc = initial;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
    return crc;
}

uint32_t Crc32(const uint8_t* bytes, size_t count) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

Bytes ModelApplication(uint16_t hw_id, uint16_t b_code) {
    Bytes application(ApplicationSize);
    uint32_t x = (uint32_t(hw_id) << 16) | b_code;
    for (uint8_t& byte : application) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = uint8_t(x & 0xFF);
    }
    return application;
}

static void AppendCrc(Bytes& frame) {
    uint16_t crc = DeviceCrc16(frame.data(), frame.size());
    frame.push_back(uint8_t(crc & 0xFF));
    frame.push_back(uint8_t(crc >> 8));
}

Bytes MakeReply(uint8_t match, const Bytes& plain_payload) {
    Bytes frame = {DeviceReplyStart, match, uint8_t(plain_payload.size())};
    for (uint8_t p : plain_payload) frame.push_back(uint8_t((p ^ match) - DeviceReplyAddend));
    AppendCrc(frame);
    return frame;
}

Bytes MakeRequest(uint8_t match, uint8_t command, const Bytes& data, uint32_t length) {
    if (length == 0) length = uint32_t(data.size());
    Bytes frame = {DeviceRequestStart, match, command, uint8_t(length & 0xFF), uint8_t(length >> 8)};
    for (uint32_t i = 0; i < length; ++i) frame.push_back(i < data.size() ? data[i] : 0);
    AppendCrc(frame);
    return frame;
}

static void PutLe(Bytes& out, uint32_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

std::vector<Bytes> MakeUpdateFrames(uint16_t hw_id, uint16_t b_code, uint16_t new_version,
                                    const Bytes& application) {
    constexpr uint32_t BlockBytes = 160, BlockCount = ApplicationSize / BlockBytes;
    constexpr uint32_t FrameData = 163;
    const uint32_t crc = Crc32(application.data(), application.size());
    std::vector<Bytes> frames;
    uint8_t match = 0x40;

    Bytes start;
    PutLe(start, hw_id, 2);
    PutLe(start, b_code, 2);
    PutLe(start, new_version, 2);
    PutLe(start, BlockCount, 2);
    PutLe(start, ApplicationSize, 4);
    PutLe(start, crc, 4);
    frames.push_back(MakeRequest(match++, 'S', start, FrameData));

    Bytes erase;
    PutLe(erase, 0, 3);
    PutLe(erase, ApplicationSize, 3);
    frames.push_back(MakeRequest(match++, 'E', erase, FrameData));

    for (uint32_t block = 0; block < BlockCount; ++block) {
        Bytes data;
        PutLe(data, block * BlockBytes, 3);
        data.insert(data.end(), application.begin() + block * BlockBytes,
                    application.begin() + (block + 1) * BlockBytes);
        const uint8_t command = block + 1 == BlockCount ? 'V' : 'W';
        frames.push_back(MakeRequest(match++, command, data, FrameData));
    }

    Bytes activate;
    PutLe(activate, new_version, 2);
    PutLe(activate, crc, 4);
    frames.push_back(MakeRequest(match++, 'A', activate, FrameData));
    return frames;
}

// --- Reading request frames ---------------------------------------------------

void ResetReader(RequestReader& reader) { reader.frame.clear(); }

void ExpireStalledFrame(RequestReader& reader, uint64_t now_us) {
    if (!reader.frame.empty() && now_us - reader.last_us > InterByteLimitUs) {
        reader.frame.clear();
        ++reader.drops.stall;
    }
}

ReadResult FeedRequestByte(RequestReader& reader, uint8_t byte, uint64_t at_us, Bytes& frame) {
    ExpireStalledFrame(reader, at_us);
    reader.last_us = at_us;
    Bytes& f = reader.frame;
    if (f.empty() && byte != DeviceRequestStart) {
        ++reader.drops.garbage;  // waiting for a frame start
        return ReadResult::None;
    }
    f.push_back(byte);

    // At a frame start the probe is looked for first: while the bytes so far match
    // it, they are not yet a request, and the whole probe never becomes one.
    if (f.size() <= sizeof DeviceProbe && std::memcmp(f.data(), DeviceProbe, f.size()) == 0) {
        if (f.size() < sizeof DeviceProbe) return ReadResult::None;
        f.clear();
        return ReadResult::Probe;
    }
    if (f.size() < 5) return ReadResult::None;

    const uint32_t length = f[3] | (uint32_t(f[4]) << 8);
    if (length > MaxRequestData) {
        // The device cannot hold such a frame: it forgets the header and waits for
        // the next frame start among the bytes that follow.
        f.clear();
        ++reader.drops.length;
        return ReadResult::None;
    }
    if (f.size() < 7 + length) return ReadResult::None;

    const bool intact = DeviceCrc16(f.data(), f.size()) == 0;
    if (!intact) {
        f.clear();
        ++reader.drops.crc;
        return ReadResult::None;
    }
    frame.swap(f);
    f.clear();
    return ReadResult::Frame;
}

}  // namespace sim
