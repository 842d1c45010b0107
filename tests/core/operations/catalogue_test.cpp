// The firmware catalogue: which package a device identity gets, the tag messages,
// the supported-devices text with its line breaks, and the entry walk.
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "tests/core/built_in_rows.h"
#include "tests/core/design_numbers.h"
#include "update_fixture.h"
#include "tests/core/messages.h"

namespace {

using namespace update_test;

class CatalogueTest : public UpdateTest {
protected:
    static DeviceIdentityWords Device(uint32_t hw_id, uint32_t b_code, uint32_t s_version) {
        return {hw_id, b_code, s_version, 16, 32};
    }
    static std::string Supported(const char* before = "") {
        std::vector<char> text(UnsupportedTextSize, '\0');
        std::strcpy(text.data(), before);
        AppendSupportedDevices(text.data());
        return text.data();
    }
    MadeCatalogue made_;
};

struct Selection {
    std::string name;
    DeviceIdentityWords device;
    int32_t result;
    Rows logged;
};

void ExpectSelections(const std::vector<Selection>& cases) {
    for (const Selection& c : cases) {
        SCOPED_TRACE(c.name);
        StatusClear();
        DeviceIdentity = c.device;
        EXPECT_EQ(SelectPackage(), c.result);
        const StatusLogState log = StatusSnapshot();
        Rows logged;
        for (int k = 0; k < log.index; ++k) logged.emplace_back(log.lines[k]);
        EXPECT_EQ(logged, c.logged);
    }
}

// The list's rows are the packages that the design names, in its order: a
// package changed by mistake fails here, and only here, and so does one added
// before the design names it and BuiltInPackages holds its row.
TEST_F(CatalogueTest, BuiltInRowsAreTheDesignsPackages) {
    const std::vector<BuiltInRow> rows = BuiltInRows();
    const auto& expected = design::BuiltInPackages;
    ASSERT_EQ(rows.size(), std::size(expected));
    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(expected[k].model);
        EXPECT_STREQ(rows[k].model, expected[k].model);
        EXPECT_EQ(rows[k].version, expected[k].version);
        EXPECT_EQ(rows[k].hw_id, expected[k].hw_id);
        EXPECT_EQ(rows[k].b_code, expected[k].b_code);
        EXPECT_EQ(rows[k].s_version, expected[k].s_version);
    }
}

// Whether some built-in row is for this hw_id and b_code.
bool SomeRowFits(uint32_t hw_id, uint32_t b_code) {
    for (const BuiltInRow& row : BuiltInRows()) {
        if (row.hw_id == hw_id && row.b_code == b_code) return true;
    }
    return false;
}

uint16_t Swapped(uint16_t word) { return uint16_t((word << 8) | (word >> 8)); }

TEST_F(CatalogueTest, BuiltInSelectionByIdentity) {
    std::vector<Selection> cases;
    const std::vector<BuiltInRow> rows = BuiltInRows();
    for (size_t k = 0; k < rows.size(); ++k) {
        const BuiltInRow& row = rows[k];
        ASSERT_NE(row.s_version, AnyVersion) << row.model << ": the cases below are for a fixed version";
        const std::string name = row.model;
        const Rows shown = {ShownName(row)};
        const int32_t index = int32_t(k);
        auto add = [&](const char* what, uint32_t s_version, int32_t result) {
            cases.push_back({name + ", " + what, Device(row.hw_id, row.b_code, s_version), result,
                             result == -1 ? Rows{} : shown});
        };
        if (row.s_version > 1) add("blank", 0x0000, index);
        if (row.s_version > 2) add("older", row.s_version / 2u, index);
        if (row.s_version > 0) add("one below", row.s_version - 1u, index);
        add("equal", row.s_version, -2);
        if (row.s_version < 0xFFFF) add("one above", row.s_version + 1u, -1);
        if (row.s_version < 0xFFFE) add("newest", 0xFFFF, -1);
        if (row.s_version < AnyVersion) add("0xFEED is no wildcard on the device side", AnyVersion, -1);
        if (!SomeRowFits(row.hw_id, row.b_code + 1u))
            cases.push_back({name + ", other b_code", Device(row.hw_id, row.b_code + 1u, 0x0000), -1, {}});
        if (!SomeRowFits(Swapped(row.hw_id), row.b_code))
            cases.push_back({name + ", hw_id bytes swapped", Device(Swapped(row.hw_id), row.b_code, 0x0000), -1, {}});
        if (!SomeRowFits(row.hw_id, Swapped(row.b_code)))
            cases.push_back({name + ", b_code bytes swapped", Device(row.hw_id, Swapped(row.b_code), 0x0000), -1, {}});
    }
    uint32_t other = 0x0001;
    while (SomeRowFits(other, rows.front().b_code)) ++other;
    cases.push_back({"an hw_id of no package", Device(other, rows.front().b_code, 0x0000), -1, {}});
    if (!SomeRowFits(0, 0)) cases.push_back({"no identity", Device(0x0000, 0x0000, 0x0000), -1, {}});
    ExpectSelections(cases);
}

TEST_F(CatalogueTest, AnyVersionImageFitsEverySVersion) {
    made_.Set(0, "Wildcard", ImageHeader(0x01, 0x1234, 0x0042, 0xFEED) + EndEntry(), 0x0A, 0x02);
    made_.Use();
    const Rows line = {"Wildcard ver. 02.0A"};
    ExpectSelections({
        {"blank", Device(0x1234, 0x0042, 0x0000), 0, line},
        {"middle", Device(0x1234, 0x0042, 0x013F), 0, line},
        {"just below", Device(0x1234, 0x0042, 0xFEEC), 0, line},
        {"above it", Device(0x1234, 0x0042, 0xFEEE), 0, line},
        {"top", Device(0x1234, 0x0042, 0xFFFF), 0, line},
        {"reports 0xFEED itself", Device(0x1234, 0x0042, 0xFEED), -2, line},
        {"other hw_id", Device(0x1235, 0x0042, 0x0100), -1, {}},
        {"other b_code", Device(0x1234, 0x0043, 0x0100), -1, {}},
    });
}

TEST_F(CatalogueTest, FirstFittingEntryWinsAndEmptySlotsArePassedOver) {
    made_.Set(0, "Older", ImageHeader(0x01, 0x0100, 0x0001, 0x0100) + EndEntry(), 0x01, 0x00);
    // Slot 1 is empty.
    made_.Set(2, "Newer", ImageHeader(0x01, 0x0100, 0x0001, 0x0200) + EndEntry(), 0x02, 0x00);
    made_.Use();
    ExpectSelections({
        {"fits both", Device(0x0100, 0x0001, 0x0050), 0, {"Older ver. 00.01"}},
        {"equal to the first", Device(0x0100, 0x0001, 0x0100), -2, {"Older ver. 00.01"}},
        {"too new for the first", Device(0x0100, 0x0001, 0x0150), 2, {"Newer ver. 00.02"}},
        {"equal to the second", Device(0x0100, 0x0001, 0x0200), -2, {"Newer ver. 00.02"}},
        {"too new for both", Device(0x0100, 0x0001, 0x0201), -1, {}},
    });
}

TEST_F(CatalogueTest, UnusableTagsArePassedOverWithOrWithoutAMessage) {
    struct Case {
        const char* name;
        uint8_t tag;
        Rows message;
    };
    const Case cases[] = {
        {"0x02", 0x02, {msg::ImageTagError(0x02)}},
        {"0x00", 0x00, {msg::ImageTagError(0x00)}},
        {"0xAB", 0xAB, {msg::ImageTagError(0xAB)}},
        {"0xFF", 0xFF, {msg::ImageTagError(0xFF)}},
        {"0xFE, disabled", 0xFE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MadeCatalogue made;
        // The same device fits slot 0 but for its tag, and slot 2.
        made.Set(0, "Tagged", ImageHeader(c.tag, 0x0A0B, 0x0001, 0x0300) + EndEntry());
        made.Set(1, "Other", ImageHeader(0x01, 0x0C0D, 0x0001, 0x0300) + EndEntry());
        made.Set(2, "Usable", ImageHeader(0x01, 0x0A0B, 0x0001, 0x0300) + EndEntry());
        made.Use();

        Rows fits = c.message;
        fits.push_back("Usable ver. 01.07");
        ExpectSelections({
            {"fits slot 2", Device(0x0A0B, 0x0001, 0x0200), 2, fits},
            {"up to date with slot 2", Device(0x0A0B, 0x0001, 0x0300), -2, fits},
            // The message comes with every selection, also when nothing fits.
            {"fits nothing", Device(0x0E0F, 0x0001, 0x0200), -1, c.message},
        });
        // Neither a disabled nor a broken image is offered as supported.
        EXPECT_EQ(Supported(), "Other (H:0C0D), Usable (H:0A0B)");
    }
}

TEST_F(CatalogueTest, BuiltInSupportedText) {
    EXPECT_EQ(Supported(), SupportedList());
    // Appended behind what the caller's buffer already holds.
    EXPECT_EQ(Supported("Supported devices:\r\n"), "Supported devices:\r\n" + SupportedList());
}

TEST_F(CatalogueTest, SupportedTextNamesEachEntryAndBreaksOnlyAfterMoreThan80Characters) {
    // Each entry's text is its name and " (H:XXXX)", nine characters more.
    const std::string n71(71, 'a'), n72(72, 'b'), n30(30, 'c'), n31(31, 'd'), n29(29, 'e');
    struct Case {
        const char* name;
        std::string names[3];
        std::string text;
        uint16_t hw_ids[3] = {0x0001, 0x0002, 0x0003};
    };
    const Case cases[] = {
        {"the hw_id in upper-case hex, after an empty slot", {"", "Hexa", ""}, "Hexa (H:ABCD)", {0, 0xABCD, 0}},
        {"pending line of exactly 80 continues", {n71, "Beta", ""},
         n71 + " (H:0001), Beta (H:0002)"},
        {"pending line of 81 breaks", {n72, "Beta", ""}, n72 + " (H:0001),\r\nBeta (H:0002)"},
        {"two entries that make exactly 80", {n30, n29 + "x", "Gamma"},
         n30 + " (H:0001), " + n29 + "x (H:0002), Gamma (H:0003)"},
        {"two entries that make 81", {n30, n31, "Gamma"},
         n30 + " (H:0001), " + n31 + " (H:0002),\r\nGamma (H:0003)"},
        {"a new line starts empty", {n72, "Beta", "Gamma"},
         n72 + " (H:0001),\r\nBeta (H:0002), Gamma (H:0003)"},
        {"two breaks", {n72, n72, "Gamma"},
         n72 + " (H:0001),\r\n" + n72 + " (H:0002),\r\nGamma (H:0003)"},
        {"a long last entry does not break after itself", {"Alpha", n72, ""},
         "Alpha (H:0001), " + n72 + " (H:0002)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MadeCatalogue made;
        for (int k = 0; k < CatalogueSlots; ++k) {
            if (c.names[k].empty()) continue;
            made.Set(k, c.names[k], ImageHeader(0x01, c.hw_ids[k], 0x0001, 0x0100) + EndEntry());
        }
        made.Use();
        EXPECT_EQ(Supported(), c.text);
    }
}

TEST_F(CatalogueTest, SupportedTextHasNoStraySeparatorWhenEntriesArePassedOver) {
    struct Case {
        const char* name;
        uint8_t tags[3];
        std::string text;
    };
    const std::string a = "Alpha (H:0A01)", b = "Bravo (H:0B02)", c3 = "Charlie (H:0C03)";
    const Case cases[] = {
        {"first disabled", {0xFE, 0x01, 0x01}, b + ", " + c3},
        {"first broken", {0x02, 0x01, 0x01}, b + ", " + c3},
        {"middle broken", {0x01, 0x02, 0x01}, a + ", " + c3},
        {"last two passed over", {0x01, 0xFE, 0x02}, a},
        {"only the last", {0xFE, 0x02, 0x01}, c3},
        {"none usable", {0xFE, 0x02, 0x00}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MadeCatalogue made;
        made.Set(0, "Alpha", ImageHeader(c.tags[0], 0x0A01, 0x0001, 0x0100) + EndEntry());
        made.Set(1, "Bravo", ImageHeader(c.tags[1], 0x0B02, 0x0001, 0x0100) + EndEntry());
        made.Set(2, "Charlie", ImageHeader(c.tags[2], 0x0C03, 0x0001, 0x0100) + EndEntry());
        made.Use();
        EXPECT_EQ(Supported("List: "), "List: " + c.text);
    }
}

TEST_F(CatalogueTest, EntryWalkByType) {
    struct Case {
        const char* name;
        uint8_t header[2];
        uint8_t type;
        uint32_t length;  // payload length, types 1 to 5
        size_t size;      // bytes the entry occupies
    };
    const Case cases[] = {
        {"type 1, length 170", {0x01, 0xAA}, 1, 170, 172},
        {"type 2, 12-bit length", {0x32, 0x2C}, 2, 0x32C, 0x32E},
        {"type 3, length 0", {0x03, 0x00}, 3, 0, 2},
        {"type 4, high bits only", {0x84, 0x00}, 4, 0x800, 0x802},
        {"type 5, longest", {0xF5, 0xFF}, 5, 4095, 4097},
        {"type 6 with length bits", {0xF6, 0xFF}, 6, 0, 2},
        {"type 7 with low length bits", {0x07, 0x40}, 7, 0, 2},
        {"type 10 with high length bits", {0x3A, 0x00}, 10, 0, 2},
        {"type 15 with length bits", {0x9F, 0x12}, 15, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes entry(2 + 4096, 0x55);
        entry[0] = c.header[0];
        entry[1] = c.header[1];
        const ImageFrame frame = ReadImageFrame(entry.data());
        EXPECT_EQ(frame.type, c.type);
        EXPECT_EQ(ImageFrameSize(frame), c.size);
        if (c.type <= 5) {
            EXPECT_EQ(frame.length, c.length);
            EXPECT_EQ(frame.payload, entry.data() + 2);
        }
    }
    // The end entry, also with length bits set.
    for (uint8_t first : {0x00, 0xF0, 0x10}) {
        SCOPED_TRACE(static_cast<int>(first));
        const uint8_t end[2] = {first, 0x34};
        EXPECT_EQ(ReadImageFrame(end).type, 0);
    }
}

// The program's walk of each built-in image gives, entry by entry, the frames
// that update a device of its row as the device side makes them, each in an entry
// of the type that its command takes, and ends at the end entry that closes the
// image.
TEST_F(CatalogueTest, WalkingTheBuiltInImagesGivesTheirUpdateFramesAndEndsAtTheEndEntry) {
    for (const BuiltInRow& row : BuiltInRows()) {
        SCOPED_TRACE(row.model);
        const std::vector<Bytes> expected =
            sim::MakeUpdateFrames(row.hw_id, row.b_code, row.s_version, sim::ModelApplication(row.hw_id, row.b_code));
        std::vector<Bytes> frames;
        const uint8_t* at = row.image + design::ImageHeaderBytes;
        for (ImageFrame frame = ReadImageFrame(at); frame.type != 0 && frames.size() <= expected.size();
             frame = ReadImageFrame(at)) {
            const Bytes payload(frame.payload, frame.payload + frame.length);
            ASSERT_GT(payload.size(), 2u) << "entry " << frames.size() << " carries no request";
            const design::FrameTypeRow* type = design::FrameTypeOfCommand(char(payload[2]));
            ASSERT_NE(type, nullptr) << "entry " << frames.size() << ": command " << payload[2];
            EXPECT_EQ(frame.type, type->type) << "entry " << frames.size() << ": command " << payload[2];
            frames.push_back(payload);
            at += ImageFrameSize(frame);
        }
        EXPECT_EQ(frames, expected);
        EXPECT_EQ(ReadImageFrame(at).type, 0);
        EXPECT_EQ(at + 2, row.image + row.image_size) << "the end entry closes the image";
    }
}

TEST_F(CatalogueTest, BuiltInPackagesNameTheirModelsAndVersions) {
    const std::vector<BuiltInRow> rows = BuiltInRows();
    ASSERT_LE(rows.size(), size_t(CatalogueSlots));
    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(rows[k].model);
        EXPECT_STREQ(BuiltInCatalogue.model_name[k], rows[k].model);
        EXPECT_EQ(BuiltInCatalogue.version[k][0], rows[k].version & 0xFF);
        EXPECT_EQ(BuiltInCatalogue.version[k][1], rows[k].version >> 8);
        const uint8_t* image = BuiltInCatalogue.image[k];
        EXPECT_EQ(Bytes(image, image + 16), ImageHeader(0x01, rows[k].hw_id, rows[k].b_code, rows[k].s_version));
        // One block per package: the name and its zero, the version's four bytes, the image.
        const uint8_t* block = reinterpret_cast<const uint8_t*>(BuiltInCatalogue.model_name[k]);
        EXPECT_EQ(BuiltInCatalogue.version[k], block + 12);
        EXPECT_EQ(Bytes(block + 14, block + 16), Bytes({0x00, 0x00}));
        EXPECT_EQ(image, block + 16);
    }
    for (size_t k = rows.size(); k < size_t(CatalogueSlots); ++k) {
        EXPECT_EQ(BuiltInCatalogue.model_name[k], nullptr);
        EXPECT_EQ(BuiltInCatalogue.version[k], nullptr);
        EXPECT_EQ(BuiltInCatalogue.image[k], nullptr);
    }
}

}  // namespace
