// The device side of the frames: reply maker, CRCs, request reader, update frames.
#include <cstdio>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "link/link.h"
#include "sim/device_frames.h"
#include "sim/sim.h"

using sim::Bytes;
using sim::ReadResult;

TEST(SimFrames, CrcCheckValues) {
    const char* digits = "123456789";
    const auto* d = reinterpret_cast<const uint8_t*>(digits);
    EXPECT_EQ(sim::DeviceCrc16(d, 9), 0x32D2);
    EXPECT_EQ(sim::DeviceCrc16(d, 9, 0x0000), 0x2189);  // CRC-16/KERMIT
    EXPECT_EQ(sim::DeviceCrc16(d, 0), 0x7777);
    EXPECT_EQ(sim::Crc32(d, 9), 0xCBF43926u);
}

TEST(SimFrames, ReplyMatchesHandWorkedFrame) {
    // 'R' 0x52 ^ 0x31 = 0x63, minus 0x5D = 0x06; '8' 0x38 ^ 0x31 = 0x09, minus 0x5D = 0xAC.
    EXPECT_EQ(sim::MakeReply(0x31, {'R', '8'}), (Bytes{0xAD, 0x31, 0x02, 0x06, 0xAC, 0xBC, 0x60}));
    // The smallest reply: no payload, only the CRC of AD, match, 0.
    const Bytes empty = sim::MakeReply(0x40, {});
    ASSERT_EQ(empty.size(), 5u);
    EXPECT_EQ(sim::DeviceCrc16(empty.data(), empty.size()), 0);
}

TEST(SimFrames, ProgramAcceptsAndDescramblesDeviceReplies) {
    // The program's own CRC, check and descrambling against the device side's.
    const Bytes payload = {'R', '1', 'H', 0xF1, 0x06, 'B', 0x04, 0x02, 'S', 0x00, 0x01,
                           'a', 0x10, 0x00, 'b', 0x20, 0x00};
    for (int match : {0x00, 0x31, 0x5D, 0xA2, 0xFF}) {
        const Bytes reply = sim::MakeReply(uint8_t(match), payload);
        EXPECT_EQ(LinkCrc16(uint32_t(reply.size() - 2), reply.data()),
                  sim::DeviceCrc16(reply.data(), reply.size() - 2));
        LinkBuffer buffer{};
        std::copy(reply.begin(), reply.end(), buffer.bytes);
        buffer.count = uint32_t(reply.size());
        ASSERT_EQ(CheckReply(buffer), 0) << "match " << match;
        DescrambleReply(buffer);
        EXPECT_EQ(Bytes(buffer.bytes + 3, buffer.bytes + 3 + payload.size()), payload) << "match " << match;
    }
}

TEST(SimFrames, RequestLayout) {
    const Bytes frame = sim::MakeRequest(0x31, 'I', {0x01}, 33);
    ASSERT_EQ(frame.size(), 40u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), (Bytes{0x35, 0x31, 'I', 33, 0, 0x01}));
    EXPECT_EQ(sim::DeviceCrc16(frame.data(), frame.size()), 0);
    const uint16_t crc = sim::DeviceCrc16(frame.data(), 38);
    EXPECT_EQ(frame[38], crc & 0xFF);
    EXPECT_EQ(frame[39], crc >> 8);
}

TEST(SimFrames, ModelApplicationFollowsTheSeed) {
    const Bytes app = sim::ModelApplication(sim::AlphaHwId, sim::ModelBCode);
    ASSERT_EQ(app.size(), sim::ApplicationSize);
    // Seed 0x06F10204, worked by hand through three rounds of xorshift32.
    EXPECT_EQ(Bytes(app.begin(), app.begin() + 4), (Bytes{0xDC, 0x30, 0xA8, 0x5B}));
    EXPECT_NE(app, sim::ModelApplication(sim::BravoHwId, sim::ModelBCode));
}

// The built-in image files carry exactly the frames that the device side would
// make for the same model: the generator and the simulated device agree.
TEST(SimFrames, UpdateFramesMatchTheBuiltInImages) {
    const struct {
        const char* file;
        uint16_t hw_id;
    } images[] = {{"/update/norvik_alpha.bin", sim::AlphaHwId}, {"/update/norvik_bravo.bin", sim::BravoHwId}};
    for (const auto& image : images) {
        std::ifstream in(std::string(TAMLIN_SOURCE_DIR) + image.file, std::ios::binary);
        ASSERT_TRUE(in) << image.file;
        const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(data.size(), 16u);
        const uint16_t version = uint16_t(data[10] | (data[11] << 8));
        EXPECT_EQ(data[6] | (data[7] << 8), image.hw_id);
        const std::vector<Bytes> expected = sim::MakeUpdateFrames(
            image.hw_id, sim::ModelBCode, version, sim::ModelApplication(image.hw_id, sim::ModelBCode));

        std::vector<Bytes> frames;
        size_t at = 16;
        while (at + 2 <= data.size() && (data[at] & 0x0F) != 0) {
            const size_t length = size_t((data[at] >> 4) << 8) | data[at + 1];
            ASSERT_LE(at + 2 + length, data.size());
            frames.emplace_back(data.begin() + long(at + 2), data.begin() + long(at + 2 + length));
            at += 2 + length;
        }
        ASSERT_EQ(frames.size(), expected.size()) << image.file;
        for (size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(frames[k], expected[k]) << image.file << " entry " << k;
    }
}

// --- The request reader -----------------------------------------------------------

namespace {

struct Chunk {
    uint64_t gap_us;  // before its first byte; the bytes follow 260 µs apart
    Bytes bytes;
};
struct Yield {
    ReadResult kind;
    Bytes frame;  // for Frame
};
struct ReaderCase {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<Yield> yields;
    sim::ReaderDrops drops;
};

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const Bytes ProbeBytes(sim::DeviceProbe, sim::DeviceProbe + 5);
const Bytes Identify = sim::MakeRequest(0x31, 'I', {0x01}, 33);
const Bytes Block = sim::MakeRequest(0x45, 'W', Bytes(163, 0x5A));

Bytes Corrupted(Bytes frame, size_t at) {
    frame[at] ^= 0x04;
    return frame;
}

Bytes Oversized() {
    return {0x35, 0x01, 'W', 0xF9, 0x0F};  // L = 4089
}

sim::ReaderDrops Drops(uint32_t garbage, uint32_t crc, uint32_t stall, uint32_t length) {
    sim::ReaderDrops d;
    d.garbage = garbage;
    d.crc = crc;
    d.stall = stall;
    d.length = length;
    return d;
}

}  // namespace

TEST(SimFrames, RequestReaderTable) {
    const Bytes probe_prefix_request = sim::MakeRequest(0x3A, 0xF0, {0x7E});  // 35 3A F0 01 00 ...
    const Bytes probe_in_data = sim::MakeRequest(0x07, 'I', ProbeBytes);
    const Bytes longest = sim::MakeRequest(0x08, 'W', {}, sim::MaxRequestData);
    const Bytes first_half(Block.begin(), Block.begin() + 10);

    const ReaderCase cases[] = {
        {"probe at a frame start", {{0, ProbeBytes}}, {{ReadResult::Probe, {}}}, Drops(0, 0, 0, 0)},
        {"two probes back to back", {{0, Join({ProbeBytes, ProbeBytes})}},
         {{ReadResult::Probe, {}}, {ReadResult::Probe, {}}}, Drops(0, 0, 0, 0)},
        {"a valid frame", {{0, Identify}}, {{ReadResult::Frame, Identify}}, Drops(0, 0, 0, 0)},
        {"a frame of the largest L", {{0, longest}}, {{ReadResult::Frame, longest}}, Drops(0, 0, 0, 0)},
        {"the probe's start that turns into a request", {{0, probe_prefix_request}},
         {{ReadResult::Frame, probe_prefix_request}}, Drops(0, 0, 0, 0)},
        {"the probe inside a frame's data is data", {{0, probe_in_data}},
         {{ReadResult::Frame, probe_in_data}}, Drops(0, 0, 0, 0)},
        {"a damaged frame is dropped, the next one read",
         {{0, Join({Corrupted(Identify, 20), Identify})}}, {{ReadResult::Frame, Identify}}, Drops(0, 1, 0, 0)},
        {"a damaged check value", {{0, Corrupted(Identify, 39)}}, {}, Drops(0, 1, 0, 0)},
        {"a stalled frame is dropped, the next one read",
         {{0, first_half}, {60000, Block}}, {{ReadResult::Frame, Block}}, Drops(0, 0, 1, 0)},
        {"a pause of exactly the limit is no stall",
         {{0, first_half}, {50000 - 260, Bytes(Block.begin() + 10, Block.end())}},
         {{ReadResult::Frame, Block}}, Drops(0, 0, 0, 0)},
        {"garbage, then a frame", {{0, Join({{0x00, 0xFF, 0x12}, Identify})}},
         {{ReadResult::Frame, Identify}}, Drops(3, 0, 0, 0)},
        {"an L above 4088 is dropped at its header", {{0, Join({Oversized(), Identify})}},
         {{ReadResult::Frame, Identify}}, Drops(0, 0, 0, 1)},
    };

    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RequestReader reader;
        std::vector<Yield> got;
        uint64_t t = 1000;
        for (const Chunk& chunk : c.chunks) {
            t += chunk.gap_us;
            for (uint8_t byte : chunk.bytes) {
                t += 260;
                Bytes frame;
                const ReadResult r = sim::FeedRequestByte(reader, byte, t, frame);
                if (r != ReadResult::None) got.push_back({r, r == ReadResult::Frame ? frame : Bytes{}});
            }
        }
        ASSERT_EQ(got.size(), c.yields.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.yields[i].kind) << "yield " << i;
            EXPECT_EQ(got[i].frame, c.yields[i].frame) << "yield " << i;
        }
        EXPECT_EQ(reader.drops.garbage, c.drops.garbage);
        EXPECT_EQ(reader.drops.crc, c.drops.crc);
        EXPECT_EQ(reader.drops.stall, c.drops.stall);
        EXPECT_EQ(reader.drops.length, c.drops.length);
    }
}

TEST(SimFrames, StalledFrameIsCountedWithoutAnotherByte) {
    sim::RequestReader reader;
    Bytes frame;
    for (size_t i = 0; i < 10; ++i) sim::FeedRequestByte(reader, Block[i], 1000 + 260 * i, frame);
    sim::ExpireStalledFrame(reader, 1000 + 260 * 9 + 50000);
    EXPECT_EQ(reader.drops.stall, 0u);
    sim::ExpireStalledFrame(reader, 1000 + 260 * 9 + 50001);
    EXPECT_EQ(reader.drops.stall, 1u);
    EXPECT_TRUE(reader.frame.empty());
}
