// Reply frames: the link's CRC-16, the acceptance test and the descrambling.
#include "link/link.h"

uint16_t LinkCrc16(uint32_t count, const uint8_t* bytes) {
    uint16_t crc = LinkCrcInitial;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t x = static_cast<uint8_t>(bytes[i] ^ (crc & 0xFF));
        x = static_cast<uint8_t>(x ^ (x << 4));
        crc = static_cast<uint16_t>(((x << 8) | (crc >> 8)) ^ (x >> 4) ^ (x << 3));
    }
    return crc;
}

int32_t CheckReply(const LinkBuffer& reply) {
    const uint32_t count = reply.count;
    if (count < 5) return 1;
    if (reply.bytes[0] != ReplyStart) return 2;
    if (reply.bytes[2] != count - 5) return 3;
    // The check bytes are stored low byte first with no final XOR, so the CRC over
    // the whole frame is 0 exactly when they match the bytes before them.
    if (LinkCrc16(count, reply.bytes) != 0) return 4;
    return 0;
}

void DescrambleReply(LinkBuffer& reply) {
    const uint8_t match = reply.bytes[1];
    for (uint32_t i = 3; i < reply.count; ++i) {
        reply.bytes[i] = static_cast<uint8_t>((reply.bytes[i] + DescrambleAddend) ^ match);
    }
}
