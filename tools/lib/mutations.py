"""The mutations of tools/mutate.py: each one change of one text of the tree,
and the stage that judges it. tools/mutate.py builds, runs and judges them;
the list lives here, apart from that machinery."""

import os
from dataclasses import dataclass

# The stages a mutation can be judged by (tools/mutate.py says what each runs).
NATIVE, ASAN, WINDOWS, RELEASE = "native", "asan", "windows", "release"


def WindowsOnly(path):
    """A file that only the Windows build compiles."""
    return "_win32" in os.path.basename(path) or path.endswith(".rc")


@dataclass
class Mutation:
    name: str
    what: str
    path: str
    old: str
    new: str
    stage: str = ""  # the stage that judges it; "" for the file's own

    def __post_init__(self):
        self.stage = self.stage or (WINDOWS if WindowsOnly(self.path) else NATIVE)


def M(name, what, path, old, new, stage=""):
    return Mutation(name, what, path, old, new, stage)


def Constant(name, what, path, declaration, value, mutated):
    """A constant's declaration with another value."""
    return Mutation(name, what, path, f"{declaration} = {value};", f"{declaration} = {mutated};")


LINK_H = "link/link.h"
ADAPTER_H = "adapter/adapter.h"
ADAPTER = "adapter/adapter.cpp"
D2XX_H = "adapter/d2xx.h"
DETECTION = "link/detection.cpp"
UPDATE_H = "update/update.h"
RESOURCE_H = "app/resource.h"
EXIT_COMMAND_H = "host/exit_command.h"
EXCHANGE = "link/exchange.cpp"
FRAMES = "link/frames.cpp"
IDENTITY = "link/identity.cpp"
PROGRAMMING = "update/programming.cpp"
CYCLE = "update/cycle.cpp"
MAIN_WINDOW = "app/main_window_win32.cpp"
PACKAGE = "scripts/package"
TIMER_RESOLUTION = "host/timer_resolution_win32.cpp"
SYSTEM_DLL = "host/system_dll_win32.cpp"
ENTRY_POINT = "app/entry_point_win32.cpp"
HOST_WIN32 = "host/host_win32.cpp"

MUTATIONS = [
    # The adapter and the line.
    Constant("baud-19200", "line speed 38400 made 19200", ADAPTER_H,
             "constexpr uint32_t AdapterBaudRate", "38400", "19200"),
    Constant("latency-8", "latency timer 4 ms made 8 ms", ADAPTER_H,
             "constexpr uint8_t AdapterLatencyMs", "4", "8"),
    Constant("event-char-10", "event character 13 made 10", ADAPTER_H,
             "constexpr uint8_t AdapterEventChar", "13", "10"),
    Constant("break-40", "break 20 ms made 40 ms", ADAPTER_H,
             "constexpr uint32_t BreakPulseMs", "20", "40"),
    Constant("acquire-round-2500", "adapter round 5000 ms made 2500 ms", ADAPTER_H,
             "constexpr uint32_t AcquireRoundMs", "5000", "2500"),
    Constant("acquire-retry-200", "quiet retry 100 ms made 200 ms", ADAPTER_H,
             "constexpr uint32_t AcquireRetryMs", "100", "200"),
    Constant("readiness-5", "readiness checks 10 made 5", ADAPTER_H,
             "constexpr int ReadinessChecks", "10", "5"),
    M("description", "adapter opened by another description", ADAPTER_H,
      'AdapterDescription[] = "FT232R USB UART";', 'AdapterDescription[] = "FT232R UART";'),
    M("flow-rts-cts", "flow control RTS/CTS instead of none", ADAPTER,
      "FT_SetFlowControl(Adapter, FT_FLOW_NONE, 0, 0)", "FT_SetFlowControl(Adapter, 0x0100, 0, 0)"),
    M("flow-xon", "XON character 0x11 given to the flow control", ADAPTER,
      "FT_SetFlowControl(Adapter, FT_FLOW_NONE, 0, 0)", "FT_SetFlowControl(Adapter, FT_FLOW_NONE, 0x11, 0)"),
    M("flow-xoff", "XOFF character 0x13 given to the flow control", ADAPTER,
      "FT_SetFlowControl(Adapter, FT_FLOW_NONE, 0, 0)", "FT_SetFlowControl(Adapter, FT_FLOW_NONE, 0, 0x13)"),
    M("word-length-7", "7 data bits instead of 8", ADAPTER,
      "FT_SetDataCharacteristics(Adapter, FT_BITS_8,", "FT_SetDataCharacteristics(Adapter, 7,"),
    M("stop-bits-2", "two stop bits instead of one", ADAPTER,
      "FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE)", "FT_BITS_8, 2, FT_PARITY_NONE)"),
    M("parity-even", "even parity instead of none", ADAPTER,
      "FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE)", "FT_BITS_8, FT_STOP_BITS_1, 2)"),
    M("event-char-off", "event character not enabled", ADAPTER,
      "FT_SetChars(Adapter, AdapterEventChar, 1, 0, 0)", "FT_SetChars(Adapter, AdapterEventChar, 0, 0, 0)"),
    M("error-char-13", "error character 13 instead of 0", ADAPTER,
      "FT_SetChars(Adapter, AdapterEventChar, 1, 0, 0)", "FT_SetChars(Adapter, AdapterEventChar, 1, 13, 0)"),
    M("error-char-on", "error character enabled", ADAPTER,
      "FT_SetChars(Adapter, AdapterEventChar, 1, 0, 0)", "FT_SetChars(Adapter, AdapterEventChar, 1, 0, 1)"),
    M("open-flag-1", "the adapter opened by serial number (flag 1), not by description", ADAPTER,
      "FT_OpenEx(const_cast<char*>(AdapterDescription), FT_OPEN_BY_DESCRIPTION, &handle)",
      "FT_OpenEx(const_cast<char*>(AdapterDescription), 1, &handle)"),
    Constant("d2xx-open-flag-4", "the shared open-by-description flag 2 made 4", D2XX_H,
             "constexpr uint32_t FT_OPEN_BY_DESCRIPTION", "2", "4"),
    Constant("d2xx-bits-7", "the shared 8-bit word value made 7", D2XX_H,
             "constexpr uint8_t FT_BITS_8", "8", "7"),
    Constant("d2xx-stop-bits-1", "the shared one-stop-bit value 0 made 1", D2XX_H,
             "constexpr uint8_t FT_STOP_BITS_1", "0", "1"),
    Constant("d2xx-parity-1", "the shared no-parity value 0 made 1", D2XX_H,
             "constexpr uint8_t FT_PARITY_NONE", "0", "1"),
    Constant("d2xx-flow-0x100", "the shared no-flow-control value 0 made 0x100", D2XX_H,
             "constexpr uint16_t FT_FLOW_NONE", "0", "0x100"),
    M("d2xx-node-id-offset", "the shared list node with ID and LocId swapped", D2XX_H,
      "    uint32_t ID;\n    uint32_t LocId;\n", "    uint32_t LocId;\n    uint32_t ID;\n"),
    M("acquire-wrap", "the adapter round timed by tick values, not their difference", ADAPTER,
      "while (HostTickCount() - t0 < AcquireRoundMs) {", "while (HostTickCount() < t0 + AcquireRoundMs) {"),

    # Frames, CRC and scrambling.
    Constant("reply-start-AE", "reply start byte 0xAD made 0xAE", LINK_H,
             "constexpr uint8_t ReplyStart", "0xAD", "0xAE"),
    Constant("short-answer-AB", "short answer's first byte 0xAC made 0xAB", LINK_H,
             "constexpr uint8_t ShortAnswerStart", "0xAC", "0xAB"),
    Constant("short-answer-3B", "short answer's second byte 0x3A made 0x3B", LINK_H,
             "constexpr uint8_t ShortAnswerSecond", "0x3A", "0x3B"),
    Constant("addend-5E", "descrambling addend 0x5D made 0x5E", LINK_H,
             "constexpr uint8_t DescrambleAddend", "0x5D", "0x5E"),
    Constant("crc-initial-FFFF", "CRC initial value 0x7777 made 0xFFFF", LINK_H,
             "constexpr uint16_t LinkCrcInitial", "0x7777", "0xFFFF"),
    Constant("buffer-2048", "link buffers 4096 bytes made 2048", LINK_H,
             "constexpr uint32_t LinkBufferSize", "4096", "2048"),
    M("probe-byte", "probe's last byte 0x64 made 0x65", LINK_H,
      "Probe[5] = {0x35, 0x3A, 0xF0, 0x01, 0x64};", "Probe[5] = {0x35, 0x3A, 0xF0, 0x01, 0x65};"),

    # The exchange.
    Constant("echo-limit-200", "echo limit 100 ms made 200 ms", LINK_H,
             "constexpr uint32_t EchoLimitMs", "100", "200"),
    Constant("exchange-pause-40", "pause after every exchange 20 ms made 40 ms", LINK_H,
             "constexpr uint32_t ExchangePauseMs", "20", "40"),
    Constant("poll-2", "poll sleep 1 ms made 2 ms", LINK_H,
             "constexpr uint32_t PollSleepMs", "1", "2"),
    Constant("drain-chunk-64", "drain reads of 260 bytes made 64", LINK_H,
             "constexpr uint32_t DrainChunk", "260", "64"),
    M("echo-limit-ge", "the echo limit compared with >= instead of >", EXCHANGE,
      "if (s - t0 > EchoLimitMs) return false;", "if (s - t0 >= EchoLimitMs) return false;"),
    M("reply-limit-ge", "the reply phase's limit compared with >= instead of >", EXCHANGE,
      "if (s - t1 > timeout_ms) break;", "if (s - t1 >= timeout_ms) break;"),
    M("no-drain", "the drain at the start of the exchange left out", EXCHANGE,
      "int32_t Exchange(uint32_t timeout_ms) {\n    Drain(LinkBufferSize);\n",
      "int32_t Exchange(uint32_t timeout_ms) {\n"),

    # Detection and removal.
    Constant("probe-answer-30", "probe's answer time 20 ms made 30 ms", LINK_H,
             "constexpr uint32_t ProbeAnswerMs", "20", "30"),
    Constant("probe-rhythm-12", "probe rhythm 6 ms made 12 ms", LINK_H,
             "constexpr uint32_t DetectionPollMs", "6", "12"),
    Constant("detection-wait-3000", "detection wait 2500 ms made 3000 ms", LINK_H,
             "constexpr uint32_t DetectionWaitMs", "2500", "3000"),
    Constant("notice-400", "reconnect notice every 500 ms made 400 ms", LINK_H,
             "constexpr uint32_t NoticeIntervalMs", "500", "400"),
    Constant("removal-pause-200", "removal pause 100 ms made 200 ms", LINK_H,
             "constexpr uint32_t RemovalPauseMs", "100", "200"),
    Constant("answers-3", "answers to detect 4 made 3", LINK_H,
             "constexpr uint32_t AnswersToDetect", "4", "3"),
    Constant("silent-probes-2", "silent probes of the removal wait 3 made 2", LINK_H,
             "constexpr int RemovalSilentProbes", "3", "2"),
    M("probe-no-drain", "ProbeOnce without its opening drain", DETECTION,
      "int32_t ProbeOnce() {\n    DrainInput();\n", "int32_t ProbeOnce() {\n"),
    M("answer-count-kept", "the answer count not reset at the start of each detection wait", DETECTION,
      "    AnswerCount = 0;\n    for (;;) {", "    for (;;) {"),
    M("detection-wrap", "the detection wait timed by tick values, not their difference", DETECTION,
      "if (HostTickCount() - start >= DetectionWaitMs || LinkFault != 0) return 1;",
      "if (HostTickCount() >= start + DetectionWaitMs || LinkFault != 0) return 1;"),
    Constant("detection-attempts-5", "first detection's 10 attempts made 5", UPDATE_H,
             "constexpr int32_t FirstDetectionAttempts", "10", "5"),
    Constant("bridge-detection-2", "detection behind the bridge 1 attempt made 2", UPDATE_H,
             "constexpr int32_t BridgeDetectionAttempts", "1", "2"),

    # Identity and bridge.
    Constant("identity-limit-1000", "identity limit 1500 ms made 1000 ms", LINK_H,
             "constexpr uint32_t IdentityLimitMs", "1500", "1000"),
    Constant("identity-attempts-4", "identity attempts 5 made 4", LINK_H,
             "constexpr int IdentityAttempts", "5", "4"),
    Constant("identity-payload-16", "shortest identity payload 17 made 16", LINK_H,
             "constexpr uint8_t IdentityPayloadMin", "17", "16"),
    Constant("bridge-attempts-2", "bridge attempts 3 made 2", LINK_H,
             "constexpr int BridgeAttempts", "3", "2"),
    Constant("settle-100", "settle after a break 200 ms made 100 ms", LINK_H,
             "constexpr uint32_t BreakSettleMs", "200", "100"),
    Constant("stored-request-44", "stored request size 42 made 44", LINK_H,
             "constexpr size_t StoredRequestSize", "42", "44"),
    M("echo-skip-kept", "EchoSkip not reset at the start of the identity query", IDENTITY,
      "    EchoSkip = 0;\n    for (int attempt = 0; attempt < IdentityAttempts", 
      "    for (int attempt = 0; attempt < IdentityAttempts"),
    M("no-probe-between", "no probe between identity attempts", IDENTITY,
      "        EchoSkip ^= 1u;\n        ProbeOnce();\n", "        EchoSkip ^= 1u;\n"),
    M("no-echo-toggle", "the echo setting not toggled after a failed identity attempt", IDENTITY,
      "        EchoSkip ^= 1u;\n", "\n"),

    # Catalogue, programming and the cycle.
    Constant("header-18", "image header 16 bytes made 18", UPDATE_H,
             "constexpr size_t ImageHeaderSize", "16", "18"),
    Constant("stream-entries-4000", "stream cap 4100 entries made 4000", UPDATE_H,
             "constexpr int MaxStreamEntries", "4100", "4000"),
    Constant("any-version-FEEE", "any-version mark 0xFEED made 0xFEEE", UPDATE_H,
             "constexpr uint16_t AnyVersion", "0xFEED", "0xFEEE"),
    Constant("tag-usable-02", "usable image tag 0x01 made 0x02", UPDATE_H,
             "constexpr uint8_t ImageTagUsable", "0x01", "0x02"),
    Constant("tag-disabled-FD", "disabled image tag 0xFE made 0xFD", UPDATE_H,
             "constexpr uint8_t ImageTagDisabled", "0xFE", "0xFD"),
    Constant("deferred-4096", "closing frame room 4120 bytes made 4096", UPDATE_H,
             "constexpr uint32_t DeferredFrameSize", "4120", "4096"),
    Constant("frame-attempts-6", "attempts per frame 5 made 6", UPDATE_H,
             "constexpr int FrameAttempts", "5", "6"),
    M("closing-attempts-3", "closing frame attempts 5 made 3", PROGRAMMING,
      "    for (int attempt = 0; attempt < FrameAttempts; ++attempt) {\n        PlaceRequest(DeferredFrame.bytes",
      "    for (int attempt = 0; attempt < 3; ++attempt) {\n        PlaceRequest(DeferredFrame.bytes"),
    Constant("retry-pause-100", "pause after a failed frame 200 ms made 100 ms", UPDATE_H,
             "constexpr uint32_t FrameRetryPauseMs", "200", "100"),
    Constant("frame-limit-1000", "frame limit 1500 ms made 1000 ms", UPDATE_H,
             "constexpr uint32_t FrameLimitMs", "1500", "1000"),
    Constant("last-block-limit-2000", "last block's limit 4000 ms made 2000 ms", UPDATE_H,
             "constexpr uint32_t LongFrameLimitMs", "4000", "2000"),
    M("closing-limit-4000", "closing frame waits 4000 ms instead of 1500 ms", UPDATE_H,
      "{ClosingFrameType, FrameRole::HeldBack, FrameLimitMs, '6'}",
      "{ClosingFrameType, FrameRole::HeldBack, LongFrameLimitMs, '6'}"),
    M("erase-limit-4000", "the erase frame (type 5) waits 4000 ms instead of 1500 ms", UPDATE_H,
      "{5, FrameRole::Sent, FrameLimitMs, '5'}", "{5, FrameRole::Sent, LongFrameLimitMs, '5'}"),
    M("deferred-kept", "the closing frame not dropped at the start of each pass", CYCLE,
      "    DeferredFrame.length = 0;\n    int32_t result = ProgramImage();", "    int32_t result = ProgramImage();"),
    Constant("failure-pause-1000", "failure pause 2000 ms made 1000 ms", UPDATE_H,
             "constexpr uint32_t FailurePauseMs", "2000", "1000"),
    Mutation("cmd-exit-106", "exit command 105 made 106", EXIT_COMMAND_H,
             "#define TAMLIN_CMD_EXIT 105", "#define TAMLIN_CMD_EXIT 106"),
    Mutation("cmd-about-103", "About command 104 made 103", RESOURCE_H,
             "#define TAMLIN_CMD_ABOUT 104", "#define TAMLIN_CMD_ABOUT 103"),
    Constant("unsupported-text-4000", "unsupported box text room 5000 made 4000", UPDATE_H,
             "constexpr size_t UnsupportedTextSize", "5000", "4000"),
    Constant("status-lines-9", "status log 10 lines made 9", "app/status_log.h",
             "constexpr int StatusLineCount", "10", "9"),
    Constant("status-line-200", "status line 260 characters made 200", "app/status_log.h",
             "constexpr int StatusLineSize", "260", "200"),
    M("no-retry-pause", "no pause after a failed frame attempt", PROGRAMMING,
      "        HostSleep(FrameRetryPauseMs);\n    }\n    return Played::Failed;",
      "    }\n    return Played::Failed;"),
    M("no-second-break", "no break before the direct pass", CYCLE,
      "    BreakPulse();\n    HostSleep(BreakSettleMs);\n    result = QueryIdentity();",
      "    HostSleep(BreakSettleMs);\n    result = QueryIdentity();"),

    # The checks of a reply.
    M("check-count-4", "a reply of 4 bytes passes the length test", FRAMES,
      "if (count < 5) return 1;", "if (count < 4) return 1;"),
    M("check-start", "the reply's start byte not tested", FRAMES,
      "    if (reply.bytes[0] != ReplyStart) return 2;\n", ""),
    M("check-length", "the reply's length byte not tested", FRAMES,
      "    if (reply.bytes[2] != count - 5) return 3;\n", ""),
    M("check-crc", "the reply's CRC not tested", FRAMES,
      "    if (LinkCrc16(count, reply.bytes) != 0) return 4;\n", ""),
    M("match-byte", "the reply's match byte not compared with the request's", EXCHANGE,
      "                ReplyBuffer.bytes[1] == RequestBuffer.bytes[1] && CheckReply",
      "                CheckReply"),
    M("after-missed-echo", "a reply accepted after a missed echo", EXCHANGE,
      "            if (result == 2 && ReplyBuffer.count > 4 &&",
      "            if (ReplyBuffer.count > 4 &&"),
    M("first-byte-AC", "the first-byte filter drops 0xAC", EXCHANGE,
      "if (ReplyBuffer.count == 1 && byte != ShortAnswerStart && byte != ReplyStart) {",
      "if (ReplyBuffer.count == 1 && byte != ReplyStart) {"),
    M("first-byte-none", "no first-byte filter in the reply phase", EXCHANGE,
      "            if (ReplyBuffer.count == 1 && byte != ShortAnswerStart && byte != ReplyStart) {\n"
      "                ReplyBuffer.count = 0;\n            }\n", ""),
    M("tag-length", "a reply tag read from a payload shorter than 2", IDENTITY,
      "return ReplyBuffer.bytes[2] >= 2 && ReplyBuffer.bytes[3] == 'R' &&",
      "return ReplyBuffer.bytes[3] == 'R' &&"),
    M("tag-R", "the reply tag's 'R' not tested", IDENTITY,
      "ReplyBuffer.bytes[2] >= 2 && ReplyBuffer.bytes[3] == 'R' &&",
      "ReplyBuffer.bytes[2] >= 2 &&"),
    M("tag-digit", "the reply tag's digit not tested", IDENTITY,
      " &&\n           ReplyBuffer.bytes[4] == static_cast<uint8_t>(digit);",
      ";\n    (void)digit;"),
    M("identity-payload", "an identity reply of any length read", IDENTITY,
      "return ReplyBuffer.bytes[2] >= IdentityPayloadMin && ReplyTagIs('1');",
      "return ReplyTagIs('1');"),
    M("identity-tag", "the identity reply's tag R1 not required", IDENTITY,
      "return ReplyBuffer.bytes[2] >= IdentityPayloadMin && ReplyTagIs('1');",
      "return ReplyBuffer.bytes[2] >= IdentityPayloadMin;"),
    M("bridge-tag", "only a reply tagged R2 opens the bridge", IDENTITY,
      "if (Exchange(IdentityLimitMs) == 0) return 0;",
      "if (Exchange(IdentityLimitMs) == 0 && ReplyTagIs('2')) return 0;"),
    M("no-bridge-retry-break", "no break before a repeated bridge request", IDENTITY,
      "            BreakPulse();\n            HostSleep(BreakSettleMs);\n",
      "            HostSleep(BreakSettleMs);\n"),
    M("block-tag", "a block answered R5 counts", UPDATE_H,
      "{1, FrameRole::Sent, FrameLimitMs, '8'}", "{1, FrameRole::Sent, FrameLimitMs, '5'}"),
    M("last-block-tag", "the last block answered R5 counts", UPDATE_H,
      "{2, FrameRole::Sent, LongFrameLimitMs, '8'}", "{2, FrameRole::Sent, LongFrameLimitMs, '5'}"),
    M("erase-tag", "the erase answered R8 counts", UPDATE_H,
      "{5, FrameRole::Sent, FrameLimitMs, '5'}", "{5, FrameRole::Sent, FrameLimitMs, '8'}"),
    M("closing-tag", "the closing frame answered R8 counts", UPDATE_H,
      "{ClosingFrameType, FrameRole::HeldBack, FrameLimitMs, '6'}",
      "{ClosingFrameType, FrameRole::HeldBack, FrameLimitMs, '8'}"),
    M("last-block-short-limit", "the last block waits 1500 ms like any frame", UPDATE_H,
      "{2, FrameRole::Sent, LongFrameLimitMs, '8'}", "{2, FrameRole::Sent, FrameLimitMs, '8'}"),
    M("closing-sent", "the closing frame (type 3) sent in the stream instead of held back", UPDATE_H,
      "{ClosingFrameType, FrameRole::HeldBack,", "{ClosingFrameType, FrameRole::Sent,"),
    M("end-entry-sent", "an entry of type 4 sent as a block instead of ending the programming", UPDATE_H,
      "{4, FrameRole::EndsImage, 0, 0}", "{4, FrameRole::Sent, FrameLimitMs, '8'}"),

    # What a real bench gives beyond one adapter on a line with echo.
    M("list-room-one-node", "room for one node of the device list, whatever the count", ADAPTER,
      "nodes.assign(count, FT_DEVICE_LIST_INFO_NODE{});", "nodes.assign(1, FT_DEVICE_LIST_INFO_NODE{});",
      stage=ASAN),
    M("bridge-awaits-echo", "the bridge request waits for the echo again, whatever the identity found", IDENTITY,
      "int32_t RequestBridge() {\n    PlaceStored(BridgeRequest);",
      "int32_t RequestBridge() {\n    EchoSkip = 0;\n    PlaceStored(BridgeRequest);"),
    M("spinner-reset", "the spinner starts again at every detection wait", DETECTION,
      "    AnswerCount = 0;\n    for (;;) {", "    AnswerCount = 0;\n    SpinnerIndex = 0;\n    for (;;) {"),
    M("read-room", "a read asks for its room instead of what the receive queue counted", ADAPTER,
      "if (FT_Read(Adapter, buffer, rx, &got) != FT_OK) return 0;",
      "if (FT_Read(Adapter, buffer, room, &got) != FT_OK) return 0;"),

    # Windows 7 without its loader update, and the timer resolution.
    M("system-dll-bare-name", "the system-DLL fallback loads the bare name, not the system directory's full path",
      SYSTEM_DLL, "return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);",
      "return LoadLibraryExA(name, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);"),
    M("winmm-bare-name", "winmm.dll loaded by its bare name", TIMER_RESOLUTION,
      'HMODULE winmm = LoadSystemDll("winmm.dll");', 'HMODULE winmm = LoadLibraryA("winmm.dll");'),
    M("dll-directory-kept", "the current folder left in the DLL search where SetDefaultDllDirectories is missing",
      SYSTEM_DLL, '    SetDllDirectoryA("");\n', ""),
    M("timer-check-inverted", "the check of timeBeginPeriod's result inverted", TIMER_RESOLUTION,
      "if (begin(TimerResolutionMs) != TIMERR_NOERROR) return;",
      "if (begin(TimerResolutionMs) == TIMERR_NOERROR) return;"),

    # The window and the desktop.
    M("repaint-every-window", "a log line repaints every window of the desktop", HOST_WIN32,
      "InvalidateRect(static_cast<HWND>(window), nullptr, TRUE);", "InvalidateRect(nullptr, nullptr, TRUE);"),
    M("window-at-corner", "the window created at the screen's corner (0, 0), not where Windows places it",
      MAIN_WINDOW, "WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,", "WS_OVERLAPPEDWINDOW, 0, 0,"),

    # The window as Windows starts it and the keyboard drives it.
    M("accelerators-103", "the start-up loads accelerator table 103, which does not exist, not 109", MAIN_WINDOW,
      "LoadAcceleratorsA(instance, MAKEINTRESOURCEA(AcceleratorTableId))",
      "LoadAcceleratorsA(instance, MAKEINTRESOURCEA(AboutDialogId))"),
    M("no-translate-message", "the message loop without TranslateMessage", MAIN_WINDOW,
      "            TranslateMessage(&message);\n", ""),
    M("thread-refused-unsaid", "a refused worker thread ends the program without its error box", ENTRY_POINT,
      '        MessageBoxA(window, "CreateThread Error !", "Error", MB_ICONERROR | MB_OK);\n', ""),
    M("show-state-ignored", "the window shown normally, whatever show state the program was started with",
      MAIN_WINDOW, "ShowWindow(window, show);", "ShowWindow(window, SW_SHOWNORMAL);"),
    M("timer-throttled-when-hidden", "the timer resolution left to be throttled while the window cannot be seen",
      TIMER_RESOLUTION, "state.StateMask = 0;", "state.StateMask = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;"),

    # The release as scripts/package makes it.
    M("package-64-bit-only", "scripts/package makes the release of the 64-bit build alone", PACKAGE,
      "PRESETS=(windows windows-i686)", "PRESETS=(windows)", stage=RELEASE),
    M("package-key-path-as-given", "scripts/package hands the key's files on as the caller named them, not from "
      "where the caller is", PACKAGE,
      '  if [[ -n ${!name:-} ]]; then export "$name=$(realpath -m -- "${!name}")"; fi', "  :", stage=RELEASE),
]
