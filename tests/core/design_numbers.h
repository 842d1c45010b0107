// The numbers the program is designed to, written here as literals of the tests'
// own, so that a wrong product constant fails a test instead of moving an
// expectation with it. design_numbers_test.cpp pins every product constant to
// its value here; tests and benchmarks that need one of these numbers take it
// from here (or write it themselves), never from the product's headers.
#pragma once

#include <cstdint>

namespace design {

// The adapter and the line.
constexpr uint32_t BaudRate = 38400;
constexpr uint32_t LatencyTimerMs = 4;
constexpr uint32_t EventChar = 13;
constexpr uint32_t BreakMs = 20;
constexpr uint32_t AcquireRoundMs = 5000;
constexpr uint32_t AcquireRetryMs = 100;
constexpr uint32_t ReadinessChecks = 10;
constexpr char AdapterDescription[] = "FT232R USB UART";

// Frames, CRC and scrambling.
constexpr uint32_t ReplyStart = 0xAD;
constexpr uint32_t ShortAnswer[2] = {0xAC, 0x3A};
constexpr uint32_t CrcInitial = 0x7777;
constexpr uint32_t DescrambleAddend = 0x5D;
constexpr uint32_t LinkBufferBytes = 4096;

// The exchange.
constexpr uint32_t EchoLimitMs = 100;
constexpr uint32_t ExchangePauseMs = 20;
constexpr uint32_t PollSleepMs = 1;
constexpr uint32_t DrainInputChunk = 260;

// Detection and removal.
constexpr uint8_t Probe[5] = {0x35, 0x3A, 0xF0, 0x01, 0x64};
constexpr uint32_t ProbeAnswerMs = 20;
constexpr uint32_t ProbeRhythmMs = 6;
constexpr uint32_t DetectionWaitMs = 2500;
constexpr uint32_t NoticeIntervalMs = 500;
constexpr uint32_t AnswersToDetect = 4;
constexpr uint32_t RemovalPauseMs = 100;
constexpr uint32_t RemovalSilentProbes = 3;
constexpr uint32_t FirstDetectionAttempts = 10;
constexpr uint32_t BridgeDetectionAttempts = 1;

// Identity and bridge.
constexpr uint32_t IdentityLimitMs = 1500;
constexpr uint32_t IdentityAttempts = 5;
constexpr uint32_t IdentityPayloadMin = 17;
constexpr uint32_t BridgeAttempts = 3;
constexpr uint32_t BreakSettleMs = 200;
constexpr uint32_t RequestFrameBytes = 40;  // the identity and bridge requests on the line
constexpr uint32_t StoredRequestBytes = 2 + RequestFrameBytes;
constexpr uint32_t BridgeReplyBytes = 7;  // AD, match, n = 2, 'R' '2', two check bytes

// Catalogue, programming and the cycle.
constexpr uint32_t CatalogueSlots = 3;
constexpr uint32_t ImageHeaderBytes = 16;
constexpr uint32_t MaxStreamEntries = 4100;
constexpr uint32_t AnyVersion = 0xFEED;
constexpr uint32_t ImageTagUsable = 0x01;
constexpr uint32_t ImageTagDisabled = 0xFE;
constexpr uint32_t DeferredFrameBytes = 4120;
constexpr uint32_t FrameAttempts = 5;
constexpr uint32_t ClosingFrameAttempts = 5;
constexpr uint32_t FrameRetryPauseMs = 200;
constexpr uint32_t FrameLimitMs = 1500;
constexpr uint32_t LastBlockLimitMs = 4000;
// The programming's table of frame types, by image entry type: the reply limit
// and the tag digit ('R' n) that confirm a frame that is sent; the closing frame
// is held back and sent with its row's limit and tag once the identity was read
// again; type 4 ends the programming.
struct FrameTypeRow {
    uint32_t type;
    uint32_t limit_ms;
    char tag;
    bool held_back;
    bool ends_image;
};
constexpr FrameTypeRow FrameTypes[] = {
    {1, FrameLimitMs, '8', false, false},
    {2, LastBlockLimitMs, '8', false, false},
    {3, FrameLimitMs, '6', true, false},
    {4, 0, 0, false, true},
    {5, FrameLimitMs, '5', false, false},
};
constexpr uint32_t FailurePauseMs = 2000;
constexpr uint32_t CmdAbout = 104;
constexpr uint32_t CmdExit = 105;
constexpr uint32_t UnsupportedTextBytes = 5000;

// The resources: string table entries, icon, logo, menu, accelerators, the About
// dialog and its controls.
constexpr uint32_t TitleString = 103;
constexpr uint32_t ClassNameString = 109;
constexpr uint32_t AppIcon = 107;
constexpr uint32_t LogoBitmap = 129;
constexpr uint32_t MainMenu = 109;
constexpr uint32_t Accelerators = 109;
constexpr uint32_t AboutDialog = 103;
constexpr uint32_t AboutIconControl = 2;
constexpr uint32_t AboutListControl = 1000;

// The built-in packages that the design names, as tools/packages.txt holds them
// (version: major in the high byte, minor in the low).
struct PackageRow {
    const char* model;
    uint32_t version, hw_id, b_code, s_version;
};
constexpr PackageRow NorvikAlphaRow = {"NorvikAlpha", 0x0107, 0x06F1, 0x0204, 0x013F};
constexpr PackageRow NorvikBravoRow = {"NorvikBravo", 0x0107, 0x06F2, 0x0204, 0x013F};
constexpr PackageRow BuiltInPackages[] = {NorvikAlphaRow, NorvikBravoRow};  // in catalogue order

// The results that cross the update's steps.
constexpr uint32_t ResultNoDevice = 1;
constexpr uint32_t ResultNoIdentity = 7;
constexpr uint32_t ResultNoBridge = 13;
constexpr uint32_t ResultNoDeviceList = 101;
constexpr uint32_t ResultNoAdapter = 102;
constexpr uint32_t ResultUnsupported = 121;
constexpr uint32_t ResultUpToDate = 122;
constexpr uint32_t ResultFrameFailed = 201;

// The status log.
constexpr uint32_t StatusLines = 10;
constexpr uint32_t StatusLineBytes = 260;

// The adapter's set-up as the library takes it: the open flag and the node
// layout that the program and the simulated adapter share through
// adapter/d2xx.h, and every argument of the line and character settings.
constexpr uint32_t OpenByDescriptionFlag = 2;
constexpr uint32_t NodeIdOffset = 8;      // the device ID's offset in a list node
constexpr uint32_t NodeBytes64 = 104;     // a list node in the 64-bit library
constexpr uint32_t NodeBytes32 = 100;     // and in the 32-bit one
constexpr uint32_t WordLength = 8;
constexpr uint32_t StopBitsOne = 0;
constexpr uint32_t ParityNone = 0;
constexpr uint32_t FlowNone = 0;
constexpr uint32_t FlowXon = 0;
constexpr uint32_t FlowXoff = 0;
constexpr uint32_t EventCharEnable = 1;
constexpr uint32_t ErrorChar = 0;
constexpr uint32_t ErrorCharEnable = 0;

// The longest closing frame an image entry can hold: 12 length bits.
constexpr uint32_t LongestEntryPayload = 4095;

// The update benchmark's own: what the line carries in the design's cycle with the
// built-in images, and the benchmark's targets against the link's bound.
constexpr uint32_t BitsPerByte = 10;          // 8N1: start bit, 8 data bits, stop bit
constexpr uint32_t ImageFrameBytes = 170;     // every frame of the built-in images on the line
constexpr uint32_t IdentityReplyBytes = 22;   // AD, match, n = 17, payload, two check bytes
constexpr uint32_t TagReplyBytes = 7;         // AD, match, n = 2, 'R' digit, two check bytes
constexpr uint32_t ImageBlockFrames = 223;    // the 'W' frames between 'E' and 'V'
// The image frames of the built-in images by their command byte on the line,
// each with the type of the entry that carries it: the start 'S' and the blocks
// 'W' type 1, the erase 'E' type 5, the last block 'V' type 2, the closing frame
// (the activation 'A') type 3.
struct ImageCommand {
    char command;
    uint32_t type;
};
constexpr ImageCommand ImageCommands[] = {{'S', 1}, {'E', 5}, {'W', 1}, {'V', 2}, {'A', 3}};
// The row of the frame type that carries an image command; null for the other
// requests (the identity 'I' and the bridge 'B').
constexpr const FrameTypeRow* FrameTypeOfCommand(char command) {
    for (const ImageCommand& c : ImageCommands) {
        if (c.command != command) continue;
        for (const FrameTypeRow& row : FrameTypes) {
            if (row.type == c.type) return &row;
        }
    }
    return nullptr;
}
// The reply limit of a request by its command byte: its frame type's, or the
// identity and bridge requests' limit.
constexpr uint32_t ReplyLimitMsOf(char command) {
    const FrameTypeRow* row = FrameTypeOfCommand(command);
    return row != nullptr ? row->limit_ms : IdentityLimitMs;
}
constexpr double UpdateTotalRatioTarget = 1.03;  // the whole update against its bound
constexpr double UpdateStepRatioTarget = 1.01;   // every step against its bound

}  // namespace design
