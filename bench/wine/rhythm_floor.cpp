// floor.exe: the floor of the design's own rhythm, for telling what TAMLIN.exe adds
// to it under Wine. A window of the program's size, repainted whole once per
// percent of progress, and a worker that programs the device on the line with a
// built-in image through the stand-in FTD2XX.dll with nothing but the design's
// waiting: the break, probes every 6 ms until the fourth answer, and for each frame
// a drain, one write, the echo and the reply taken one byte per call with a 1 ms
// sleep when the queue is empty, then the 20 ms pause. It compares nothing (no echo
// check, no CRC, no match byte), keeps no log and sends no identity request.
//
//   floor.exe IMAGE    IMAGE: a built-in image file, e.g. update/norvik_alpha.bin
//
// Ends by itself after the image's closing frame; exit code 0 when every frame got
// as many bytes back as its echo and a tagged reply make. Built and run by
// bench/wine_measure.sh, which measures its CPU time beside the program's.
#include <windows.h>

#include <mmsystem.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "adapter/d2xx.h"
#include "app/shell_win32.h"
#include "bench/bench.h"
#include "update/update.h"

namespace {

// The design's numbers are the benchmark's own (bench/bench.h), never the
// program's; these are the floor's.
using bench::AdapterEventChar;
using bench::AdapterLatencyMs;
using bench::AnswersToDetect;
using bench::BreakMs;
using bench::ExchangePauseMs;
using bench::LineBaud;
using bench::ProbeFrame;
using bench::ProbePassMs;
using bench::ShortAnswer;
using bench::TagReplyBytes;
constexpr UINT TimerResolutionMs = 1;
constexpr DWORD PollSleepMs = 1;
constexpr DWORD DetectionLimitMs = 25000;
constexpr DWORD ReplyLimitMs = 5000;  // a reply that never comes ends the floor
constexpr uint32_t DrainBytes = 4096;
constexpr char AdapterDescription[] = "FT232R USB UART";
constexpr char ClassName[] = "TamlinRhythmFloor";

HWND Window = nullptr;
FT_HANDLE Line = nullptr;
volatile LONG Percent = 0;
int ExitCode = 1;

struct Frame {
    const uint8_t* bytes;
    uint32_t length;
};

std::vector<uint8_t> ReadFile(const char* path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path, "rb")) {
        uint8_t chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
        std::fclose(f);
    }
    return bytes;
}

// The entries of types 1 to 5 that carry a frame, in order (the image format's
// two header bytes: type in the low nibble, the length's top bits in the high one).
std::vector<Frame> FramesOf(const std::vector<uint8_t>& image) {
    std::vector<Frame> frames;
    size_t at = ImageHeaderSize;
    while (at + 2 <= image.size()) {
        const uint32_t type = image[at] & 0x0F;
        const uint32_t length = (uint32_t(image[at] >> 4) << 8) | image[at + 1];
        if (type == 0) break;
        if (type > 5) {
            at += 2;
            continue;
        }
        if (type != 4 && at + 2 + length <= image.size()) frames.push_back(Frame{&image[at + 2], length});
        at += 2 + length;
    }
    return frames;
}

uint32_t Waiting() {
    uint32_t rx = 0, tx = 0, events = 0;
    return FT_GetStatus(Line, &rx, &tx, &events) == FT_OK ? rx : 0;
}

void Drain() {
    static uint8_t scratch[DrainBytes];
    for (uint32_t n = Waiting(); n > 0; n = Waiting()) {
        uint32_t got = 0;
        if (FT_Read(Line, scratch, n < DrainBytes ? n : DrainBytes, &got) != FT_OK || got == 0) return;
    }
}

// One exchange as the design paces it: count bytes up to the echo and the reply.
bool PlayFrame(const Frame& frame) {
    Drain();
    uint32_t written = 0;
    FT_Write(Line, const_cast<uint8_t*>(frame.bytes), frame.length, &written);
    const uint32_t expected = frame.length + TagReplyBytes;
    const DWORD start = GetTickCount();
    uint32_t count = 0;
    while (count < expected && GetTickCount() - start < ReplyLimitMs) {
        uint8_t byte = 0;
        uint32_t got = 0;
        if (Waiting() > 0 && FT_Read(Line, &byte, 1, &got) == FT_OK && got == 1) {
            ++count;
            continue;
        }
        Sleep(PollSleepMs);
    }
    Sleep(ExchangePauseMs);
    return count == expected;
}

bool Detect() {
    uint32_t written = 0;
    uint32_t answers = 0;
    const DWORD start = GetTickCount();
    while (answers < AnswersToDetect && GetTickCount() - start < DetectionLimitMs) {
        FT_Write(Line, const_cast<uint8_t*>(ProbeFrame), sizeof ProbeFrame, &written);
        Sleep(ProbePassMs);
        uint8_t read[260];
        uint32_t n = Waiting(), got = 0;
        if (n > sizeof read) n = sizeof read;
        if (n == 0 || FT_Read(Line, read, n, &got) != FT_OK) continue;
        for (uint32_t k = 0; k + 1 < got; ++k) answers += read[k] == ShortAnswer[0] && read[k + 1] == ShortAnswer[1];
    }
    Drain();
    return answers >= AnswersToDetect;
}

DWORD WINAPI Worker(LPVOID image_path) {
    const std::vector<uint8_t> image = ReadFile(static_cast<const char*>(image_path));
    const std::vector<Frame> frames = FramesOf(image);
    uint32_t count = 0;
    FT_CreateDeviceInfoList(&count);
    if (frames.empty() ||
        FT_OpenEx(const_cast<char*>(AdapterDescription), FT_OPEN_BY_DESCRIPTION, &Line) != FT_OK) {
        std::fprintf(stderr, "floor: no image frames, or the adapter does not open\n");
        PostMessageA(Window, WM_CLOSE, 0, 0);
        return 0;
    }
    FT_SetBaudRate(Line, LineBaud);
    FT_SetDataCharacteristics(Line, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE);
    FT_SetFlowControl(Line, FT_FLOW_NONE, 0, 0);
    FT_SetLatencyTimer(Line, AdapterLatencyMs);
    FT_SetChars(Line, AdapterEventChar, 1, 0, 0);
    FT_SetBreakOn(Line);
    Sleep(BreakMs);
    FT_SetBreakOff(Line);

    bool all = Detect();
    for (size_t i = 0; all && i < frames.size(); ++i) {
        all = PlayFrame(frames[i]);
        const LONG percent = LONG((i + 1) * 100 / frames.size());
        if (percent != Percent) {
            InterlockedExchange(&Percent, percent);
            InvalidateRect(Window, nullptr, TRUE);
        }
    }
    ExitCode = all ? 0 : 1;
    FT_Close(Line);
    PostMessageA(Window, WM_CLOSE, 0, 0);
    return 0;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC device = BeginPaint(window, &paint);
        char line[40];
        const int n = std::snprintf(line, sizeof line, "Programming, please wait (%3ld%%)", long(Percent));
        TextOutA(device, 10, 10, line, n);
        EndPaint(window, &paint);
        return 0;
    }
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcA(window, message, wparam, lparam);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: floor.exe IMAGE\n");
        return 2;
    }
    timeBeginPeriod(TimerResolutionMs);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = ClassName;
    RegisterClassA(&wc);
    Window = CreateWindowExA(0, ClassName, "floor", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, MainWindowWidthPx,
                             MainWindowHeightPx, nullptr, nullptr, wc.hInstance, nullptr);
    ShowWindow(Window, SW_SHOWNORMAL);
    UpdateWindow(Window);
    HANDLE worker = CreateThread(nullptr, 0, Worker, argv[1], 0, nullptr);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    WaitForSingleObject(worker, INFINITE);
    timeEndPeriod(TimerResolutionMs);
    return ExitCode;
}
