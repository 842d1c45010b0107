// The built-in firmware images as the device receives them, and the generator in tools/ still reproducing the committed images.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/link.h"
#include "tests/core/reference_crc.h"
#include "tests/core/built_in_rows.h"

namespace {

// The sizes fit together: 16 header bytes, 227 entries of 2 + 170 bytes and a 2-byte end entry
// give 16 + 39044 + 2 = 39062. A change to one constant has to carry through to the others.
constexpr size_t ImageBytes = 39062;
constexpr size_t HeaderBytes = 16;
constexpr size_t FrameBytes = 170;
// A frame holds 5 bytes before its data and 2 check bytes after it, so 170 - 7 = 163. In a block
// frame the data is a 3-byte address and 160 block bytes.
constexpr uint32_t FrameDataBytes = 163;
constexpr uint32_t BlockBytes = 160;
constexpr uint32_t BlockCount = 224;
constexpr uint32_t ApplicationBytes = BlockBytes * BlockCount;
// One session start, one erase, 224 blocks and one closing frame make 227. The end entry is not
// counted, so the tests expect StreamEntries + 1 entries from the walk.
constexpr size_t StreamEntries = 227;

struct Model {
    const char* name;
    const char* file;
    // Points at the row's own bytes. Nothing is copied, so the row's image must outlive the model.
    const uint8_t* image;
    size_t size;
    uint16_t hw_id;
    uint16_t b_code;
    uint16_t s_version;
};

// Every built-in package, from its row.
std::vector<Model> Models() {
    std::vector<Model> models;
    for (const BuiltInRow& row : BuiltInRows())
        models.push_back({row.model, row.file, row.image, row.image_size, row.hw_id, row.b_code, row.s_version});
    return models;
}

// Bitwise reflected CRC-32 with an all-ones start and a final complement, the common zlib form:
// the digits 123456789 give 0xCBF43926.
uint32_t Crc32(const std::vector<uint8_t>& bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return ~crc;
}

// Goes from the highest byte down, so each step shifts the earlier ones up: A0 00 00 with size 3
// gives 160. Sizes up to 4 fit the result.
uint32_t LittleEndian(const uint8_t* bytes, int size) {
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

bool AllZero(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Returns an empty vector for a file that cannot be opened as well as for an empty one, so callers
// have to check the size or compare with bytes known to be there.
std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.string().c_str(), "rb");
    if (!file) return bytes;
    uint8_t chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(file);
    return bytes;
}

// One stream entry as the device side reads it.
struct Entry {
    uint8_t type;
    uint32_t length;
    const uint8_t* frame;
};

// Walks the stream up to and including the end entry; stops at the image's end.
std::vector<Entry> WalkStream(const uint8_t* image, size_t size, size_t* end_offset) {
    std::vector<Entry> entries;
    size_t offset = HeaderBytes;
    while (offset + 2 <= size) {
        // The first byte's low nibble is the type and its high nibble holds length bits 8 to 11,
        // the second byte the low eight. The bytes 01 AA are type 1 with length 170.
        Entry entry{static_cast<uint8_t>(image[offset] & 0x0F),
                    static_cast<uint32_t>(((image[offset] >> 4) << 8) | image[offset + 1]),
                    image + offset + 2};
        // Stored before the type is tested, so the end entry is part of the result and callers can
        // check it with back().
        entries.push_back(entry);
        offset += 2;
        if (entry.type == 0) break;
        // Types 1 to 5 carry a frame to step over. For a higher type only the two entry bytes are
        // passed.
        if (entry.type <= 5) offset += entry.length;
    }
    *end_offset = offset;
    return entries;
}

// Session start, erase, blocks 0 to 222, the last block with the verify, and the
// closing frame, with the reply each type waits for (R8, R5, R8 long, R6).
struct ExpectedEntry {
    uint8_t type;
    char command;
};

// Blocks start at entry 2, so block n sits at entry n + 2: entry 224 is block 222 with W, entry
// 225 is block 223 with V, and entry 226 closes with A.
ExpectedEntry ExpectedAt(size_t k) {
    if (k == 0) return {1, 'S'};
    if (k == 1) return {5, 'E'};
    if (k == StreamEntries - 2) return {2, 'V'};
    if (k == StreamEntries - 1) return {3, 'A'};
    return {1, 'W'};
}

// The frame tests lean on ReferenceCrc16, so it is pinned here first to a fixed result over the
// nine digits, without a terminating zero.
TEST(ReferenceCrc16, CheckValue) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(ReferenceCrc16(digits, sizeof digits), 0x32D2);
}

TEST(BuiltInImages, HeaderNamesTheModel) {
    for (const Model& model : Models()) {
        SCOPED_TRACE(model.name);
        ASSERT_EQ(model.size, ImageBytes);
        const uint8_t* h = model.image;
        EXPECT_EQ(h[0], 0x01);
        EXPECT_TRUE(AllZero(h + 1, 5));
        EXPECT_EQ(LittleEndian(h + 6, 2), model.hw_id);
        EXPECT_EQ(LittleEndian(h + 8, 2), model.b_code);
        EXPECT_EQ(LittleEndian(h + 10, 2), model.s_version);
        for (int i = 12; i < 16; ++i) EXPECT_EQ(h[i], 0xFF) << "header byte " << i;
    }
}

TEST(BuiltInImages, StreamShapeAndEveryFrameAsTheDeviceChecksIt) {
    for (const Model& model : Models()) {
        SCOPED_TRACE(model.name);
        ASSERT_EQ(model.size, ImageBytes);
        size_t end_offset = 0;
        const std::vector<Entry> entries = WalkStream(model.image, model.size, &end_offset);
        ASSERT_EQ(entries.size(), StreamEntries + 1);
        EXPECT_EQ(entries.back().type, 0);
        // The walk looks only at the low nibble to find the end, so 0x10 would end it too. These
        // two checks require both bytes of the end entry to be zero.
        EXPECT_EQ(model.image[end_offset - 2], 0x00);
        EXPECT_EQ(model.image[end_offset - 1], 0x00);
        EXPECT_EQ(end_offset, model.size) << "bytes after the end entry";

        for (size_t k = 0; k < StreamEntries; ++k) {
            SCOPED_TRACE("entry " + std::to_string(k));
            const Entry& e = entries[k];
            const ExpectedEntry expected = ExpectedAt(k);
            EXPECT_EQ(e.type, expected.type);
            ASSERT_EQ(e.length, FrameBytes);
            EXPECT_EQ(e.frame[0], 0x35);
            // The second byte counts up from 0x40 and wraps at eight bits: entry 191 has 0xFF,
            // entry 192 has 0x00 and the last, entry 226, has 0x22.
            EXPECT_EQ(e.frame[1], static_cast<uint8_t>(0x40 + k));
            EXPECT_EQ(e.frame[2], expected.command);
            EXPECT_EQ(LittleEndian(e.frame + 3, 2), FrameDataBytes);
            // The sum runs over all 170 bytes, the frame's own two check bytes included, and an
            // intact frame then leaves zero.
            EXPECT_EQ(ReferenceCrc16(e.frame, FrameBytes), 0) << "CRC residue";
        }
    }
}

// What a device does with the stream: the session's figures, the erase, the
// blocks in address order, and an application whose CRC-32 is the one that the
// session and the activation announce.
TEST(BuiltInImages, CommandsCarryOneConsistentApplication) {
    for (const Model& model : Models()) {
        SCOPED_TRACE(model.name);
        ASSERT_EQ(model.size, ImageBytes);
        size_t end_offset = 0;
        const std::vector<Entry> entries = WalkStream(model.image, model.size, &end_offset);
        // Must stop the test on a mismatch, because the fixed indexes below reach up to entry 226.
        ASSERT_EQ(entries.size(), StreamEntries + 1);

        std::vector<uint8_t> application;
        for (uint32_t block = 0; block < BlockCount; ++block) {
            // Skips the start byte, the counter, the command and the two length bytes. The address
            // is a byte offset, not a block number: block 223 carries 35680, stored as 60 8B 00.
            const uint8_t* data = entries[2 + block].frame + 5;
            EXPECT_EQ(LittleEndian(data, 3), block * BlockBytes) << "block " << block;
            application.insert(application.end(), data + 3, data + 3 + BlockBytes);
        }
        // Taken over all 35840 bytes in block order, the last block included, so a swapped or
        // altered block shows up against the value in both the start and the closing frame.
        const uint32_t crc = Crc32(application);

        const uint8_t* start = entries[0].frame + 5;
        EXPECT_EQ(LittleEndian(start, 2), model.hw_id);
        EXPECT_EQ(LittleEndian(start + 2, 2), model.b_code);
        EXPECT_EQ(LittleEndian(start + 4, 2), model.s_version);
        EXPECT_EQ(LittleEndian(start + 6, 2), BlockCount);
        EXPECT_EQ(LittleEndian(start + 8, 4), ApplicationBytes);
        EXPECT_EQ(LittleEndian(start + 12, 4), crc);
        // The session's fields fill the first 16 data bytes; the remaining 147 must be zero
        // padding.
        EXPECT_TRUE(AllZero(start + 16, FrameDataBytes - 16));

        const uint8_t* erase = entries[1].frame + 5;
        EXPECT_EQ(LittleEndian(erase, 3), 0u);
        EXPECT_EQ(LittleEndian(erase + 3, 3), ApplicationBytes);
        EXPECT_TRUE(AllZero(erase + 6, FrameDataBytes - 6));

        const uint8_t* activate = entries[StreamEntries - 1].frame + 5;
        EXPECT_EQ(LittleEndian(activate, 2), model.s_version);
        EXPECT_EQ(LittleEndian(activate + 2, 4), crc);
        EXPECT_TRUE(AllZero(activate + 6, FrameDataBytes - 6));
    }
    // Each model has firmware of its own.
    const std::vector<Model> models = Models();
    for (size_t a = 0; a < models.size(); ++a) {
        for (size_t b = a + 1; b < models.size(); ++b) {
            // The offset, 16 + 2 * 172 = 360, is the entry of block 0. The 170 bytes compared are
            // 2 entry bytes, 5 frame bytes, 3 address bytes and the 160 block bytes, so the check
            // bytes stay out. As the tests above hold the first ten alike in every image, a
            // difference has to come from the firmware itself.
            EXPECT_NE(0, std::memcmp(models[a].image + HeaderBytes + 2 * (FrameBytes + 2),
                                     models[b].image + HeaderBytes + 2 * (FrameBytes + 2), FrameBytes))
                << models[a].name << " and " << models[b].name;
        }
    }
}

bool Python3OnPath() {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string rest = path;
    size_t start = 0;
    // Runs once more when start equals the size, which covers an empty last folder. After the last
    // folder start is size + 1 and the loop ends.
    while (start <= rest.size()) {
        size_t stop = rest.find_first_of(":;", start);
        if (stop == std::string::npos) stop = rest.size();
        const std::string folder = rest.substr(start, stop - start);
        std::error_code error;
        // With the error code, a folder that cannot be examined counts as not having python3
        // instead of throwing.
        if (!folder.empty() && std::filesystem::exists(std::filesystem::path(folder) / "python3", error))
            return true;
        start = stop + 1;
    }
    return false;
}

const std::filesystem::path SourceDir = TAMLIN_SOURCE_DIR;

TEST(BuiltInImages, EmbeddedBytesAreTheCommittedFiles) {
    for (const Model& model : Models()) {
        SCOPED_TRACE(model.name);
        const std::vector<uint8_t> committed = ReadFile(SourceDir / "update" / model.file);
        ASSERT_EQ(committed.size(), ImageBytes);
        // Both sizes are settled before memcmp, which would otherwise read past the shorter one.
        ASSERT_EQ(model.size, ImageBytes);
        EXPECT_EQ(0, std::memcmp(committed.data(), model.image, ImageBytes))
            << "the build embeds a stale image";
    }
}

TEST(ImageGenerator, ReproducesTheCommittedImages) {
    if (!Python3OnPath()) GTEST_SKIP() << "python3 not found";
    std::random_device random;
    // The random suffix keeps runs from sharing a folder, where leftover images could pass for new
    // ones.
    const std::filesystem::path out =
        std::filesystem::temp_directory_path() / ("tamlin_images_" + std::to_string(random()));
    std::filesystem::create_directories(out);
    const std::string command = "python3 \"" + (SourceDir / "tools" / "make_images.py").string() +
                                "\" --out \"" + out.string() + "\" > \"" +
                                (out / "log.txt").string() + "\"";
    // The status is kept and checked last, so a failing generator still gets its images compared
    // and its folder removed.
    const int status = std::system(command.c_str());
    for (const Model& model : Models()) {
        // The loop below sees only files that were made, so a model without one has to be caught
        // here.
        EXPECT_TRUE(std::filesystem::exists(out / model.file)) << model.file << " not made";
    }
    // Every image it makes, also of a package added since, is the committed one.
    for (const auto& made_file : std::filesystem::directory_iterator(out)) {
        // The generator's log lies in the same folder and is passed over.
        if (made_file.path().extension() != ".bin") continue;
        const std::string name = made_file.path().filename().string();
        SCOPED_TRACE(name);
        const std::vector<uint8_t> made = ReadFile(made_file.path());
        const std::vector<uint8_t> committed = ReadFile(SourceDir / "update" / name);
        // ReadFile gives an empty vector on failure, and two empty vectors would compare equal.
        ASSERT_FALSE(made.empty());
        EXPECT_TRUE(made == committed) << "generator output differs from update/" << name;
    }
    std::error_code error;
    // With the error code, a folder that cannot be removed neither throws nor fails the test.
    std::filesystem::remove_all(out, error);
    EXPECT_EQ(status, 0);
}

}  // namespace
