// The built-in firmware catalogue, the image's entry walk, package selection and
// the supported-devices text.
#include <cstdio>
#include <cstring>

#include "app/status_log.h"
#include "embedded/built_in_packages.h"  // generated from tools/packages.txt
#include "link/link.h"
#include "update/update.h"

namespace {

constexpr size_t SupportedLineSize = 260;
constexpr size_t SupportedLineBreakAfter = 80;

// Appends within the pending line's room; a name too long for it is cut short.
void AppendPending(char* pending, const char* more) {
    // Room is counted with the terminating zero: after 250 characters 10 bytes are left, which
    // take 9 more characters.
    const size_t used = std::strlen(pending);
    std::snprintf(pending + used, SupportedLineSize - used, "%s", more);
}

// Reads a low-byte-first word: bytes 34 12 give 0x1234. The image must reach at least to offset +
// 1.
uint16_t HeaderWord(const uint8_t* image, size_t offset) {
    return static_cast<uint16_t>(image[offset] | (image[offset + 1] << 8));
}

}  // namespace

// The packages in the order of tools/packages.txt; the slots after them stay
// empty. The build stops when the list holds more than CatalogueSlots.
#define MODEL_NAME_OF(package) package.model_name,
#define VERSION_OF(package) package.version,
#define IMAGE_OF(package) package.image,
// The one list is expanded three times, so slot k means the same package in all three arrays.
const FirmwareCatalogueTables BuiltInCatalogue = {
    {BUILT_IN_PACKAGES(MODEL_NAME_OF)},
    {BUILT_IN_PACKAGES(VERSION_OF)},
    {BUILT_IN_PACKAGES(IMAGE_OF)},
};
#undef MODEL_NAME_OF
#undef VERSION_OF
#undef IMAGE_OF

const FirmwareCatalogueTables* FirmwareCatalogue = &BuiltInCatalogue;

// The first byte holds the type in its low half and the top four bits of a 12-bit length in its
// high half. Bytes 23 10 give type 3 and length 0x210, or 528, with the payload after these two
// bytes.
ImageFrame ReadImageFrame(const uint8_t* entry) {
    ImageFrame frame{};
    frame.type = entry[0] & 0x0F;
    if (frame.type >= 1 && frame.type <= 5) {
        frame.length = static_cast<uint32_t>((entry[0] >> 4) << 8) | entry[1];
        frame.payload = entry + 2;
    }
    return frame;
}

size_t ImageFrameSize(const ImageFrame& frame) {
    // Types 6 to 15 are header bytes only, whatever their length bits say.
    return 2 + frame.length;
}

// Returns the slot of the first package that fits the device, -1 if none does, or -2 if the one
// found has the device's own version. The first fit ends the search, so the order of the slots
// decides between several.
int32_t SelectPackage() {
    const FirmwareCatalogueTables& catalogue = *FirmwareCatalogue;
    for (int k = 0; k < CatalogueSlots; ++k) {
        const uint8_t* image = catalogue.image[k];
        if (image == nullptr) continue;
        if (image[0] == ImageTagDisabled) continue;
        if (image[0] != ImageTagUsable) {
            char line[StatusLineSize];
            std::snprintf(line, sizeof line, "Error - pu[0]!=0x01 (%02X)", image[0]);
            StatusAddLine(line);
            continue;
        }
        if (HeaderWord(image, 6) != DeviceIdentity.hw_id) continue;
        if (HeaderWord(image, 8) != DeviceIdentity.b_code) continue;
        const uint16_t s_version = HeaderWord(image, 10);
        // A device at 0x0102 passes over a package at 0x0101, takes one at 0x0103 and gets -2 for
        // one at 0x0102.
        if (!(DeviceIdentity.s_version <= s_version || s_version == AnyVersion)) continue;

        char line[StatusLineSize];
        // The second version byte is printed first: bytes 05 01 show as 01.05.
        std::snprintf(line, sizeof line, "%s ver. %02X.%02X", catalogue.model_name[k],
                      catalogue.version[k][1], catalogue.version[k][0]);
        StatusAddLine(line);
        return DeviceIdentity.s_version == s_version ? -2 : k;
    }
    return -1;
}

// Adds to what text already holds, so text must be terminated and have room for the whole list; no
// size is passed in.
void AppendSupportedDevices(char* text) {
    const FirmwareCatalogueTables& catalogue = *FirmwareCatalogue;
    char pending[SupportedLineSize] = "";
    bool first = true;
    for (int k = 0; k < CatalogueSlots; ++k) {
        const uint8_t* image = catalogue.image[k];
        if (catalogue.model_name[k] == nullptr || image == nullptr || image[0] != ImageTagUsable) {
            continue;
        }
        if (!first) {
            // Checked before a name is added, so a line breaks after the name that took it past 80
            // characters: at 80 the next name still joins it, at 81 it starts a new line.
            if (std::strlen(pending) > SupportedLineBreakAfter) {
                AppendPending(pending, ",\r\n");
                std::strcat(text, pending);
                pending[0] = '\0';
            } else {
                AppendPending(pending, ", ");
            }
        }
        first = false;
        char entry[SupportedLineSize];
        std::snprintf(entry, sizeof entry, "%s (H:%02X%02X)", catalogue.model_name[k], image[7],
                      image[6]);
        AppendPending(pending, entry);
    }
    // The last line is still pending here; with no usable package it is empty and text stays as it
    // was.
    std::strcat(text, pending);
}
