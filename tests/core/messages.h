// Every text that the program shows, as the program writes it (a printf pattern
// where the text carries a value): its status lines, and its boxes' texts and
// captions. The tests name a message through this list only; messages_test.cpp
// holds the list against the texts in the product's sources and against the
// message table of the technician's guide (docs/guide.md), both ways. Changing a
// text means the code, this list and the guide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace msg {

// Status lines.
constexpr char AdapterOk[] = "USB adapter o.k.";
constexpr char AdapterFailed[] = "USB adapter connection - Failed";
constexpr char InsertAdapter[] = "Insert USB adapter please.";
constexpr char AdapterInvalid[] = "Error USB adapter invalid";
constexpr char DeviceListError[] = "Error FT_GetDeviceInfoList";
constexpr char FlowControlFailed[] = "Error FT_SetFlowControl Failed";
constexpr char DataCharacteristicsFailed[] = "Error FT_SetDataCharacteristics Failed";
constexpr char BaudRateFailed[] = "Error FT_SetBaudRate Failed";
constexpr char LatencyTimerFailed[] = "\r\n FT_SetLatencyTimer Failed";
constexpr char CharsFailed[] = "\r\n FT_SetChars Failed";
constexpr char Searching[] = "Device searching...";
constexpr char ReconnectPattern[] = "Reconnect device please. (%c)";  // the spinner's character
constexpr char ReconnectStart[] = "Reconnect device please.";         // the pattern's fixed start
constexpr char Detected[] = "Device detected.";
constexpr char NotDetected[] = "Device not detected.";
constexpr char IdentityPrefix[] = "ID ";  // then the identity as FormatIdentity writes it:
constexpr char IdentityPattern[] = "(%05u:%05u) H:%04X B:%04X S:%04X";  // num_a, num_b, hw_id, b_code, s_version
constexpr char NoIdentity[] = "Error_GetDeviceInfo !!!";
constexpr char BridgeActivated[] = "Bridge mode activated";
constexpr char ChosenPattern[] = "%s ver. %02X.%02X";  // model, version major, minor
constexpr char ProgressPattern[] = "Programming, please wait (%3d%%)";
constexpr char ProgressStart[] = "Programming, please wait";  // the pattern's fixed start
constexpr char UpToDate[] = "Device is up to date";
constexpr char NoUpdateData[] = "Error: No update data found";
constexpr char FlashFailed[] = "Error_flash_prog_1 !!!";
constexpr char UpdateError[] = "Update error. Try again please.";
constexpr char UpdateDone[] = "Update done o.k.";  // also the question's caption
constexpr char Disconnect[] = "Disconnect device please.";
constexpr char ImageTagPattern[] = "Error - pu[0]!=0x01 (%02X)";  // the image's first byte

// Boxes: texts and captions.
constexpr char CreateThreadError[] = "CreateThread Error !";
constexpr char ErrorCaption[] = "Error";
constexpr char AnotherDevice[] = "Update another device?";  // caption UpdateDone
constexpr char UnsupportedHead[] = "Firmware for your device is not included.\r\nYour device: ";
constexpr char SupportedHead[] = "\r\n\r\nSupported devices:\r\n";  // after the identity
constexpr char UnsupportedCaption[] = "Unsupported device";

inline std::string Reconnect(char spinner) {
    char text[64];
    std::snprintf(text, sizeof text, ReconnectPattern, spinner);
    return text;
}

inline std::string Progress(int percent) {
    char text[64];
    std::snprintf(text, sizeof text, ProgressPattern, percent);
    return text;
}

// The identity line of a device.
inline std::string IdentityLine(unsigned num_a, unsigned num_b, unsigned hw_id, unsigned b_code, unsigned s_version) {
    char text[64];
    std::snprintf(text, sizeof text, IdentityPattern, num_a, num_b, hw_id, b_code, s_version);
    return IdentityPrefix + std::string(text);
}

// The package chosen for a device; version: major in the high byte, minor in the low.
inline std::string Chosen(const char* model, uint32_t version) {
    char text[64];
    std::snprintf(text, sizeof text, ChosenPattern, model, unsigned(version >> 8), unsigned(version & 0xFF));
    return text;
}

inline std::string ImageTagError(uint8_t tag) {
    char text[64];
    std::snprintf(text, sizeof text, ImageTagPattern, unsigned(tag));
    return text;
}

// --- The list as messages_test.cpp walks it ----------------------------------------

enum class Kind { Line, BoxText, BoxCaption };

struct Entry {
    const char* text;  // as the program writes it
    Kind kind;
    // The guide's form of it, when the text carries a value: an example of what the
    // program shows. Otherwise the guide writes the text itself, each line break a
    // space, without spaces around.
    const char* example;
    const char* shown;  // the pattern of what the program shows, when more than the text
};

constexpr Entry All[] = {
    {AdapterOk, Kind::Line, nullptr, nullptr},
    {AdapterFailed, Kind::Line, nullptr, nullptr},
    {InsertAdapter, Kind::Line, nullptr, nullptr},
    {AdapterInvalid, Kind::Line, nullptr, nullptr},
    {DeviceListError, Kind::Line, nullptr, nullptr},
    {FlowControlFailed, Kind::Line, nullptr, nullptr},
    {DataCharacteristicsFailed, Kind::Line, nullptr, nullptr},
    {BaudRateFailed, Kind::Line, nullptr, nullptr},
    {LatencyTimerFailed, Kind::Line, nullptr, nullptr},
    {CharsFailed, Kind::Line, nullptr, nullptr},
    {Searching, Kind::Line, nullptr, nullptr},
    {ReconnectPattern, Kind::Line, "Reconnect device please. (-)", nullptr},
    {Detected, Kind::Line, nullptr, nullptr},
    {NotDetected, Kind::Line, nullptr, nullptr},
    {IdentityPrefix, Kind::Line, "ID (00016:00032) H:06F1 B:0204 S:0130", "ID (%05u:%05u) H:%04X B:%04X S:%04X"},
    {NoIdentity, Kind::Line, nullptr, nullptr},
    {BridgeActivated, Kind::Line, nullptr, nullptr},
    {ChosenPattern, Kind::Line, "NorvikAlpha ver. 01.07", nullptr},
    {ProgressPattern, Kind::Line, "Programming, please wait ( 42%)", nullptr},
    {UpToDate, Kind::Line, nullptr, nullptr},
    {NoUpdateData, Kind::Line, nullptr, nullptr},
    {FlashFailed, Kind::Line, nullptr, nullptr},
    {UpdateError, Kind::Line, nullptr, nullptr},
    {UpdateDone, Kind::Line, nullptr, nullptr},
    {Disconnect, Kind::Line, nullptr, nullptr},
    {ImageTagPattern, Kind::Line, "Error - pu[0]!=0x01 (XX)", nullptr},
    {CreateThreadError, Kind::BoxText, nullptr, nullptr},
    {ErrorCaption, Kind::BoxCaption, nullptr, nullptr},
    {AnotherDevice, Kind::BoxText, nullptr, nullptr},
    {UpdateDone, Kind::BoxCaption, nullptr, nullptr},
    {UnsupportedHead, Kind::BoxText, nullptr, nullptr},
    {SupportedHead, Kind::BoxText, nullptr, nullptr},
    {UnsupportedCaption, Kind::BoxCaption, nullptr, nullptr},
};

}  // namespace msg
