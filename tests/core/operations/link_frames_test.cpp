// Reply frames: the CRC, the acceptance test and the descrambling, checked against
// the device side's own frame maker, a reference CRC and frames scrambled by hand.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "link/link.h"
#include "sim/device_frames.h"
#include "tests/core/reference_crc.h"

namespace {

LinkBuffer BufferOf(const std::vector<uint8_t>& bytes) {
    LinkBuffer buffer{};
    if (!bytes.empty()) std::memcpy(buffer.bytes, bytes.data(), bytes.size());
    buffer.count = static_cast<uint32_t>(bytes.size());
    return buffer;
}

TEST(LinkCrc16, CheckValueAndEmptyInput) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(LinkCrc16(9, digits), 0x32D2);
    EXPECT_EQ(LinkCrc16(0, digits), 0x7777);
}

uint16_t Crc(const std::vector<uint8_t>& bytes) {
    return LinkCrc16(static_cast<uint32_t>(bytes.size()), bytes.data());
}

TEST(LinkCrc16, AgreesWithTheBitwiseReferenceAndAppendedLowByteFirstLeavesResidueZero) {
    std::mt19937 random(7);
    for (int round = 0; round < 500; ++round) {
        std::vector<uint8_t> bytes(1 + random() % 300);
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        const uint16_t crc = ReferenceCrc16(bytes);
        ASSERT_EQ(Crc(bytes), crc) << "round " << round;
        std::vector<uint8_t> low_first = bytes, high_first = bytes;
        low_first.push_back(crc & 0xFF);
        low_first.push_back(crc >> 8);
        high_first.push_back(crc >> 8);
        high_first.push_back(crc & 0xFF);
        EXPECT_EQ(Crc(low_first), 0);
        if ((crc & 0xFF) != (crc >> 8)) {
            EXPECT_NE(Crc(high_first), 0);
        }
    }
}

TEST(CheckReply, ResultsByTest) {
    const std::vector<uint8_t> valid = sim::MakeReply(0x42, {'R', '8'});
    std::vector<uint8_t> longer = valid;
    longer.push_back(0x00);
    std::vector<uint8_t> bad_crc = valid;
    bad_crc.back() ^= 0x01;
    std::vector<uint8_t> short_answer = {0xAC, 0x3A, 0x00, 0x00, 0x00};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t result;
    };
    const Case cases[] = {
        {"valid", valid, 0},
        {"smallest valid", sim::MakeReply(0x00, {}), 0},
        {"empty", {}, 1},
        {"four bytes starting AD", {0xAD, 0x42, 0x00, 0x00}, 1},
        {"short answer start", short_answer, 2},
        {"one byte more than its length", longer, 3},
        {"damaged check value", bad_crc, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckReply(BufferOf(c.bytes)), c.result);
    }
}

TEST(CheckReply, EverySingleBitFlipIsCaughtByTheRightTest) {
    const std::vector<uint8_t> valid = sim::MakeReply(0x31, {'R', '1', 'H', 0xF1, 0x06, 'B', 0x04});
    for (size_t i = 0; i < valid.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<uint8_t> flipped = valid;
            flipped[i] ^= static_cast<uint8_t>(1u << bit);
            const int32_t expected = i == 0 ? 2 : i == 2 ? 3 : 4;
            EXPECT_EQ(CheckReply(BufferOf(flipped)), expected) << "byte " << i << " bit " << bit;
        }
    }
}

TEST(DescrambleReply, UndoesTheDeviceScramblingForEveryMatchByte) {
    std::vector<uint8_t> plain(40);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 37 + 11);
    plain[0] = 'R';
    plain[1] = '1';
    for (int match = 0; match < 256; ++match) {
        const std::vector<uint8_t> wire = sim::MakeReply(static_cast<uint8_t>(match), plain);
        LinkBuffer buffer = BufferOf(wire);
        ASSERT_EQ(CheckReply(buffer), 0);
        DescrambleReply(buffer);
        EXPECT_EQ(buffer.bytes[0], wire[0]);
        EXPECT_EQ(buffer.bytes[1], wire[1]);
        EXPECT_EQ(buffer.bytes[2], wire[2]);
        EXPECT_EQ(std::vector<uint8_t>(buffer.bytes + 3, buffer.bytes + 3 + plain.size()), plain)
            << "match byte " << match;
    }
}

// Frames scrambled by hand from the device protocol's rule, wire = ((p XOR match)
// - 0x5D) mod 256 over the payload, with their check bytes, and what each becomes.
TEST(DescrambleReply, KnownFrames) {
    struct Case {
        const char* name;
        std::vector<uint8_t> wire;
        std::vector<uint8_t> plain;  // the whole buffer after descrambling
    };
    const Case cases[] = {
        {"smallest reply: only the check bytes change", {0xAD, 0x55, 0x00, 0xF6, 0xEC},
         {0xAD, 0x55, 0x00, 0x06, 0x1C}},
        {"R1 under match 31", {0xAD, 0x31, 0x02, 0x06, 0xA3, 0x4B, 0x98}, {0xAD, 0x31, 0x02, 'R', '1', 0x99, 0xC4}},
        {"R8 under match 40", {0xAD, 0x40, 0x02, 0xB5, 0x1B, 0x70, 0xF7}, {0xAD, 0x40, 0x02, 'R', '8', 0x8D, 0x14}},
        {"R6 under match E2", {0xAD, 0xE2, 0x02, 0x53, 0x77, 0x18, 0x78}, {0xAD, 0xE2, 0x02, 'R', '6', 0x97, 0x37}},
        // The same wire payload under two match bytes gives two plain payloads.
        {"77 88 under match 10", {0xAD, 0x10, 0x02, 0x77, 0x88, 0x00, 0x00}, {0xAD, 0x10, 0x02, 0xC4, 0xF5, 0x4D, 0x4D}},
        {"77 88 under match 11", {0xAD, 0x11, 0x02, 0x77, 0x88, 0x00, 0x00}, {0xAD, 0x11, 0x02, 0xC5, 0xF4, 0x4C, 0x4C}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkBuffer buffer = BufferOf(c.wire);
        DescrambleReply(buffer);
        EXPECT_EQ(buffer.count, c.wire.size());
        EXPECT_EQ(std::vector<uint8_t>(buffer.bytes, buffer.bytes + buffer.count), c.plain);
    }
}

}  // namespace
