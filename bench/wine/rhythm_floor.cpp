// floor.exe: the floor of the design's own work in the bridged update, for telling
// what TAMLIN.exe's code adds to it under Wine. It does what the design has the
// program do in that run, in the same order and through the same FTD2XX.dll, and
// nothing else:
//
// - the window: the program's class, title, menu, icon and size (from the
//   program's own resources), the same message loop with the accelerators, and a
//   paint that erases the whole window, loads the logo, selects it into a memory
//   device context, copies it, releases both and draws the log's ten rows;
// - the log: ten rows with the texts that the design writes in this run, each
//   write asking for a repaint of the whole window with the background erased;
// - the worker: the adapter found, opened and set up, the break, detection (a
//   probe every 6 ms to the fourth answer, the adapter's information read each
//   pass), the identity request, the bridge request, detection and identity
//   behind the bridge, the device behind programmed frame by frame, its identity
//   read again and its closing frame, the break and the settle, identity, the
//   device on the line programmed, identity and closing frame, the removal wait,
//   and the question "Update another device?", after which it closes.
//
// Each exchange is a drain, one write, then the echo and the reply taken one byte
// per call with a 1 ms sleep when the queue is empty, then the 20 ms pause. It
// compares nothing: it counts the bytes that the echo and the reply make, and
// never checks a CRC, a tag or an identity, and it never retries.
//
//   floor.exe [BEHIND ON_LINE]   the images of the device behind the bridge and of
//                                the device on the line (update/norvik_bravo.bin,
//                                update/norvik_alpha.bin); without arguments from
//                                TAMLIN_FLOOR_IMAGES, "BEHIND;ON_LINE", so that the
//                                end-to-end driver can start it as it starts the
//                                program
//
// Exit code 0 when every exchange got its bytes, 1 when one did not, 2 on a usage
// error. Run under the end-to-end driver by bench/wine_measure.sh, which measures
// its CPU time beside the program's.
#include <windows.h>

#include <mmsystem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/d2xx.h"
#include "app/shell_win32.h"
#include "bench/bench.h"
#include "host/host.h"
#include "tests/core/messages.h"
#include "update/update.h"

namespace {

// The design's numbers are the benchmark's own (bench/bench.h), never the
// program's; these are the floor's.
using bench::AdapterEventChar;
using bench::AdapterLatencyMs;
using bench::AnswersToDetect;
using bench::BreakMs;
using bench::ExchangePauseMs;
using bench::IdentityReplyBytes;
using bench::LineBaud;
using bench::ProbeAnswerMs;
using bench::ProbeFrame;
using bench::ProbePassMs;
using bench::RemovalPauseMs;
using bench::RemovalProbes;
using bench::SettleMs;
using bench::ShortAnswer;
using bench::StoredRequestBytes;
using bench::TagReplyBytes;

// The stored requests as tools/make_images.py prints them (two header bytes and
// the frame), written into the build by bench/wine/CMakeLists.txt.
constexpr size_t StoredRequestSize = 2 + StoredRequestBytes;
#include "stored_requests.inc"

constexpr UINT TimerResolutionMs = 1;
constexpr DWORD PollSleepMs = 1;
constexpr DWORD DetectionLimitMs = 25000;
constexpr DWORD ReplyLimitMs = 5000;  // a reply that never comes ends the floor
constexpr uint32_t DrainBytes = 4096;
constexpr uint32_t ProbeReadBytes = 260;
constexpr char AdapterDescription[] = "FT232R USB UART";
constexpr char ImagesVariable[] = "TAMLIN_FLOOR_IMAGES";
constexpr uint32_t FrameTypeMask = 0x0F;
constexpr int PercentSteps = 100;

// The log: ten rows drawn one below the other from the left edge.
constexpr int RowCount = 10;
constexpr int RowSize = 64;
constexpr int RowLeftPx = 5;
constexpr int FirstRowTopPx = 10;
constexpr int RowPitchPx = 18;

// The rows that the design writes in the bridged run of a NorvikAlpha with a
// NorvikBravo behind it, with the identities that the two devices report; the
// fixed texts from the tests' list of the program's messages.
constexpr const char* AdapterRow = msg::AdapterOk;
constexpr const char* SearchingRow = msg::Searching;
constexpr const char* DetectedRow = msg::Detected;
constexpr const char* BridgeRow = msg::BridgeActivated;
constexpr char OnLineIdentityRow[] = "ID (00016:00032) H:06F1 B:0204 S:0130";
constexpr char BehindIdentityRow[] = "ID (00016:00032) H:06F2 B:0204 S:0130";
constexpr char BehindPackageRow[] = "NorvikBravo ver. 01.07";
constexpr char OnLinePackageRow[] = "NorvikAlpha ver. 01.07";
constexpr const char* DoneRow = msg::UpdateDone;
constexpr const char* DisconnectRow = msg::Disconnect;

HWND Window = nullptr;
HINSTANCE Instance = nullptr;
FT_HANDLE Line = nullptr;
int ExitCode = 1;

struct Rows {
    char text[RowCount][RowSize];
    int used;
};
std::mutex RowsLock;
Rows Log = {};

void AskRepaint() {
    if (Window) InvalidateRect(Window, nullptr, TRUE);
}

void AddRow(const char* text) {
    {
        std::lock_guard<std::mutex> hold(RowsLock);
        if (Log.used == RowCount) {
            std::memmove(Log.text[0], Log.text[1], sizeof Log.text[0] * (RowCount - 1));
            --Log.used;
        }
        std::snprintf(Log.text[Log.used++], RowSize, "%s", text);
    }
    AskRepaint();
}

void ClearRows() {
    {
        std::lock_guard<std::mutex> hold(RowsLock);
        Log = Rows{};
    }
    AskRepaint();
}

void SetLastRow(const char* text) {
    {
        std::lock_guard<std::mutex> hold(RowsLock);
        if (Log.used == 0) Log.used = 1;
        std::snprintf(Log.text[Log.used - 1], RowSize, "%s", text);
    }
    AskRepaint();
}

void ShowPercent(int percent) {
    char row[RowSize];
    std::snprintf(row, sizeof row, "Programming, please wait (%3d%%)", percent);
    SetLastRow(row);
}

struct Frame {
    const uint8_t* bytes;
    uint32_t length;
    FrameRole role;  // the program's table of frame types says what the design does with it
};

std::vector<uint8_t> ReadImage(const char* path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path, "rb")) {
        uint8_t chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
        std::fclose(f);
    }
    return bytes;
}

// The image's entries in order up to the end of programming (the image format's
// two header bytes: type in the low nibble, the length's top bits in the high one).
std::vector<Frame> EntriesOf(const std::vector<uint8_t>& image) {
    std::vector<Frame> entries;
    size_t at = ImageHeaderSize;
    while (at + 2 <= image.size()) {
        const uint8_t type = uint8_t(image[at] & FrameTypeMask);
        const uint32_t length = (uint32_t(image[at] >> 4) << 8) | image[at + 1];
        if (type == 0) break;
        const ImageFrameType* row = FindImageFrameType(type);
        if (row == nullptr) {
            at += 2;
            continue;
        }
        if (at + 2 + length > image.size()) break;
        entries.push_back(Frame{&image[at + 2], length, row->role});
        if (row->role == FrameRole::EndsImage) break;
        at += 2 + length;
    }
    return entries;
}

uint32_t Waiting() {
    uint32_t rx = 0, tx = 0, events = 0;
    return FT_GetStatus(Line, &rx, &tx, &events) == FT_OK ? rx : 0;
}

uint32_t ReadArrived(uint8_t* buffer, uint32_t room) {
    uint32_t n = Waiting(), got = 0;
    if (n == 0) return 0;
    if (n > room) n = room;
    return FT_Read(Line, buffer, n, &got) == FT_OK ? got : 0;
}

void Drain() {
    static uint8_t scratch[DrainBytes];
    while (ReadArrived(scratch, DrainBytes) != 0) {
    }
}

// One exchange as the design paces it, counting bytes up to the echo and the
// reply. False when they did not all come.
bool Exchange(const uint8_t* request, uint32_t length, uint32_t reply_bytes) {
    Drain();
    uint32_t written = 0;
    FT_Write(Line, const_cast<uint8_t*>(request), length, &written);
    const uint32_t expected = length + reply_bytes;
    const DWORD start = GetTickCount();
    uint32_t count = 0;
    while (count < expected && GetTickCount() - start < ReplyLimitMs) {
        uint8_t byte = 0;
        if (ReadArrived(&byte, 1) == 1) {
            ++count;
            continue;
        }
        Sleep(PollSleepMs);
    }
    Sleep(ExchangePauseMs);
    return count == expected;
}

bool StoredExchange(const uint8_t* stored, uint32_t reply_bytes) {
    return Exchange(stored + 2, StoredRequestBytes, reply_bytes);
}

bool Identity(const char* row) {
    if (!StoredExchange(IdentityRequest, IdentityReplyBytes)) return false;
    AddRow(row);
    return true;
}

void Break() {
    FT_SetBreakOn(Line);
    Sleep(BreakMs);
    FT_SetBreakOff(Line);
}

bool HasShortAnswer(const uint8_t* read, uint32_t n) {
    for (uint32_t k = 0; k + 1 < n; ++k) {
        if (read[k] == ShortAnswer[0] && read[k + 1] == ShortAnswer[1]) return true;
    }
    return false;
}

bool Detect() {
    AddRow(SearchingRow);
    Drain();
    uint32_t written = 0;
    uint32_t answers = 0;
    const DWORD start = GetTickCount();
    while (answers < AnswersToDetect && GetTickCount() - start < DetectionLimitMs) {
        FT_Write(Line, const_cast<uint8_t*>(ProbeFrame), sizeof ProbeFrame, &written);
        Sleep(ProbePassMs);
        uint8_t read[ProbeReadBytes];
        const uint32_t got = ReadArrived(read, sizeof read);
        for (uint32_t k = 0; k + 1 < got; ++k) answers += read[k] == ShortAnswer[0] && read[k + 1] == ShortAnswer[1];
        uint32_t type = 0, id = 0;
        char serial[260], description[260];
        FT_GetDeviceInfo(Line, &type, &id, serial, description, nullptr);
    }
    Drain();
    if (answers < AnswersToDetect) return false;
    AddRow(DetectedRow);
    return true;
}

// One programming pass: the frames up to the end of programming with one repaint
// per percent, the identity read again, then the closing frame.
bool ProgramPass(const std::vector<Frame>& entries, const char* package_row, const char* identity_row) {
    AddRow(package_row);
    AddRow("");
    ShowPercent(0);
    const Frame* closing = nullptr;
    int shown = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Frame& frame = entries[i];
        if (frame.role == FrameRole::EndsImage) break;
        if (frame.role == FrameRole::HeldBack) {
            closing = &frame;
        } else if (!Exchange(frame.bytes, frame.length, TagReplyBytes)) {
            return false;
        }
        const int percent = int((i + 1) * PercentSteps / entries.size());
        if (percent != shown) {
            shown = percent;
            ShowPercent(percent);
        }
    }
    if (!Identity(identity_row)) return false;
    return closing == nullptr || Exchange(closing->bytes, closing->length, TagReplyBytes);
}

bool ProbeAnswered() {
    Drain();
    uint32_t written = 0;
    FT_Write(Line, const_cast<uint8_t*>(ProbeFrame), sizeof ProbeFrame, &written);
    Sleep(ProbeAnswerMs);
    uint8_t read[ProbeReadBytes];
    return HasShortAnswer(read, ReadArrived(read, sizeof read));
}

void AwaitRemoval() {
    for (;;) {
        Sleep(RemovalPauseMs);
        uint32_t silent = 0;
        while (silent < RemovalProbes && !ProbeAnswered()) ++silent;
        if (silent == RemovalProbes) return;
    }
}

// The cycle's connection: the log starts empty, then the adapter is found, opened
// and set up.
bool OpenAdapter() {
    ClearRows();
    uint32_t count = 0;
    FT_CreateDeviceInfoList(&count);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count ? count : 1);
    FT_GetDeviceInfoList(nodes.data(), &count);
    if (FT_OpenEx(const_cast<char*>(AdapterDescription), FT_OPEN_BY_DESCRIPTION, &Line) != FT_OK) return false;
    FT_SetFlowControl(Line, FT_FLOW_NONE, 0, 0);
    FT_SetDataCharacteristics(Line, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE);
    FT_SetBaudRate(Line, LineBaud);
    AddRow(AdapterRow);
    FT_SetLatencyTimer(Line, AdapterLatencyMs);
    FT_SetChars(Line, AdapterEventChar, 1, 0, 0);
    return true;
}

bool BridgedUpdate(const std::vector<Frame>& behind, const std::vector<Frame>& on_line) {
    if (!OpenAdapter()) return false;
    Break();
    if (!Detect() || !Identity(OnLineIdentityRow)) return false;
    if (!StoredExchange(BridgeRequest, TagReplyBytes)) return false;
    AddRow(BridgeRow);
    if (!Detect() || !Identity(BehindIdentityRow)) return false;
    if (!ProgramPass(behind, BehindPackageRow, BehindIdentityRow)) return false;
    Break();
    Sleep(SettleMs);
    if (!Identity(OnLineIdentityRow)) return false;
    return ProgramPass(on_line, OnLinePackageRow, OnLineIdentityRow);
}

struct Images {
    std::string behind;
    std::string on_line;
};

DWORD WINAPI Worker(LPVOID parameter) {
    const Images& paths = *static_cast<const Images*>(parameter);
    const std::vector<uint8_t> behind_image = ReadImage(paths.behind.c_str());
    const std::vector<uint8_t> on_line_image = ReadImage(paths.on_line.c_str());
    const std::vector<Frame> behind = EntriesOf(behind_image);
    const std::vector<Frame> on_line = EntriesOf(on_line_image);
    bool done = !behind.empty() && !on_line.empty() && BridgedUpdate(behind, on_line);
    if (done) {
        AddRow("");
        AddRow(DoneRow);
        AddRow(DisconnectRow);
        AwaitRemoval();
    } else {
        std::fprintf(stderr, "floor: no image, no adapter, or an exchange without its bytes\n");
    }
    if (Line) FT_Close(Line);
    if (done) {
        MessageBoxA(Window, msg::AnotherDevice, msg::UpdateDone,
                    MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION);
    }
    ExitCode = done ? 0 : 1;
    PostMessageA(Window, WM_COMMAND, CmdExit, 0);
    return 0;
}

void Paint(HWND window) {
    PAINTSTRUCT paint;
    HDC device = BeginPaint(window, &paint);
    HBITMAP logo = LoadBitmapA(Instance, MAKEINTRESOURCEA(LogoBitmapId));
    HDC memory = CreateCompatibleDC(device);
    SelectObject(memory, logo);
    BitBlt(device, LogoLeftPx, LogoTopPx, LogoCopyWidthPx, LogoCopyHeightPx, memory, 0, 0, SRCCOPY);
    DeleteDC(memory);
    DeleteObject(logo);
    Rows rows;
    {
        std::lock_guard<std::mutex> hold(RowsLock);
        rows = Log;
    }
    for (int slot = 0; slot < rows.used; ++slot) {
        const int length = int(strnlen(rows.text[slot], RowSize));
        if (length > 0) TextOutA(device, RowLeftPx, FirstRowTopPx + RowPitchPx * slot, rows.text[slot], length);
    }
    EndPaint(window, &paint);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_PAINT: Paint(window); return 0;
    case WM_COMMAND:
        if (LOWORD(wparam) == CmdExit) {
            DestroyWindow(window);
            return 0;
        }
        return DefWindowProcA(window, message, wparam, lparam);
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcA(window, message, wparam, lparam);
    }
}

bool ImagesFrom(int argc, char** argv, Images& images) {
    if (argc == 3) {
        images = Images{argv[1], argv[2]};
        return true;
    }
    const char* listed = std::getenv(ImagesVariable);
    if (argc != 1 || listed == nullptr) return false;
    const std::string both = listed;
    const size_t split = both.find(';');
    if (split == std::string::npos) return false;
    images = Images{both.substr(0, split), both.substr(split + 1)};
    return true;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    Images images;
    if (!ImagesFrom(__argc, __argv, images)) {
        std::fprintf(stderr, "usage: floor.exe BEHIND ON_LINE, or %s=BEHIND;ON_LINE\n", ImagesVariable);
        return 2;
    }
    timeBeginPeriod(TimerResolutionMs);
    Instance = instance;
    char title[WindowTextSize] = "", class_name[WindowTextSize] = "";
    LoadStringA(instance, TitleStringId, title, WindowTextSize);
    LoadStringA(instance, ClassNameStringId, class_name, WindowTextSize);
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(AppIconId));
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszMenuName = MAKEINTRESOURCEA(MainMenuId);
    wc.lpszClassName = class_name;
    RegisterClassExA(&wc);
    Window = CreateWindowExA(0, class_name, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, MainWindowWidthPx,
                             MainWindowHeightPx, nullptr, nullptr, instance, nullptr);
    ShowWindow(Window, show);
    UpdateWindow(Window);
    HACCEL accelerators = LoadAcceleratorsA(instance, MAKEINTRESOURCEA(AcceleratorTableId));
    HANDLE worker = CreateThread(nullptr, 0, Worker, &images, 0, nullptr);
    MSG msg = {};
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (!TranslateAcceleratorA(msg.hwnd, accelerators, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    WaitForSingleObject(worker, INFINITE);
    timeEndPeriod(TimerResolutionMs);
    return ExitCode;
}
