// The main window fixture and the helpers of the window tests.
#include "window_test_support.h"

#include <cstdlib>

#include "app/shell_win32.h"
#include "app/status_log.h"
#include "host/host.h"

// With ms at 0 the queue is emptied once, because no unsigned time is less than 0. With 50 it is
// polled again and again until 50 ms have gone by.
void PumpMessages(DWORD ms) {
    const DWORD start = GetTickCount();
    do {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            // Skipped rather than obeyed, so that the messages still waiting behind it are
            // dispatched too.
            if (message.message == WM_QUIT) continue;
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        if (ms > 0) Sleep(1);
    } while (GetTickCount() - start < ms);
}

namespace {

// A timer without a window is run by DispatchMessage, so this fires inside the loop that it is to
// end.
void CALLBACK EndLoop(HWND, UINT, UINT_PTR, DWORD) {
    PostQuitMessage(99);
}

// A timer procedure is handed no pointer of the caller's, so DriveFromTimer passes its step
// through these three. They hold one drive at a time: a nested DriveFromTimer would take the outer
// one's place.
TimerStep* ActiveStep = nullptr;
DWORD StepDeadline = 0;
bool StepTimedOut = false;

void CALLBACK RunStep(HWND, UINT, UINT_PTR, DWORD) {
    // The timer keeps ticking until open returns. An emptied step marks a drive that has finished
    // or timed out, and the later ticks do nothing.
    if (ActiveStep == nullptr || !*ActiveStep) return;
    if ((*ActiveStep)()) {
        *ActiveStep = nullptr;
        return;
    }
    // The signed difference stays right when the tick count wraps: at 0xFFFFFFF0 with the deadline
    // at 0x10 it is -32, so there is still time.
    if (static_cast<LONG>(GetTickCount() - StepDeadline) >= 0) {
        // Whatever modal window is still open is closed so the test can report.
        StepTimedOut = true;
        *ActiveStep = nullptr;
        // #32770 is the system's class for dialogs, message boxes included. Ending it lets the
        // blocked call in open return.
        if (HWND stuck = FindThreadWindow("#32770", nullptr)) EndDialog(stuck, 99);
    }
}

struct FindState {
    const char* class_name;
    const char* caption;
    HWND found;
};

// Returns TRUE to go on to the next window and FALSE to stop at the first match. A null class name
// or caption matches everything; class names compare without regard to case, captions exactly.
BOOL CALLBACK MatchWindow(HWND window, LPARAM state_pointer) {
    FindState* state = reinterpret_cast<FindState*>(state_pointer);
    char text[256] = "";
    if (state->class_name != nullptr) {
        GetClassNameA(window, text, sizeof text);
        if (lstrcmpiA(text, state->class_name) != 0) return TRUE;
    }
    if (state->caption != nullptr) {
        GetWindowTextA(window, text, sizeof text);
        if (lstrcmpA(text, state->caption) != 0) return TRUE;
    }
    if (!IsWindowVisible(window)) return TRUE;
    state->found = window;
    return FALSE;
}

}  // namespace

int RunMessageLoopWithin(HACCEL accelerators, DWORD limit_ms) {
    // Without a window SetTimer ignores the id passed and returns a new one, which KillTimer
    // needs.
    const UINT_PTR timer = SetTimer(nullptr, 0, limit_ms, EndLoop);
    const int code = RunMessageLoop(accelerators);
    KillTimer(nullptr, timer);
    return code;
}

// open is expected to block in a modal loop, whose dispatching runs the step about every 20 ms.
// ActiveStep points at this call's own parameter, so it must be null again before the return.
void DriveFromTimer(TimerStep step, const std::function<void()>& open, DWORD limit_ms) {
    ActiveStep = &step;
    StepDeadline = GetTickCount() + limit_ms;
    StepTimedOut = false;
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, RunStep);
    open();
    KillTimer(nullptr, timer);
    ActiveStep = nullptr;
    EXPECT_FALSE(StepTimedOut) << "the modal window was not handled in time";
}

HWND FindThreadWindow(const char* class_name, const char* caption) {
    FindState state = {class_name, caption, nullptr};
    EnumThreadWindows(GetCurrentThreadId(), MatchWindow, reinterpret_cast<LPARAM>(&state));
    return state.found;
}

// --- Pixels -------------------------------------------------------------------

namespace {

Pixels ReadDevice(HDC source, int width, int height) {
    Pixels pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.rgb.assign(static_cast<size_t>(width) * height, 0);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A negative height puts the top row first, as Pixels::At expects. At 32 bits a row needs no
    // padding, so one index can run through all the rows.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP target = CreateDIBSection(source, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // This call is recorded like the shell's own, so each capture raises GdiObjectsMade. A test
    // that counts a paint's objects must take the count before it captures.
    HDC memory = CreateCompatibleDC(source);
    HGDIOBJ old = SelectObject(memory, target);
    BitBlt(memory, 0, 0, width, height, source, 0, 0, SRCCOPY);
    // GDI may still hold the copy in its batch; the bits may be read directly only after a flush.
    GdiFlush();
    const uint32_t* words = static_cast<const uint32_t*>(bits);
    // The top byte of a BI_RGB pixel carries no colour and may hold anything, so it is masked off
    // before pixels are compared.
    for (size_t i = 0; i < pixels.rgb.size(); ++i) pixels.rgb[i] = words[i] & 0x00FFFFFFu;
    // The bitmap must leave the DC before it is deleted, as a selected bitmap is not freed.
    SelectObject(memory, old);
    DeleteDC(memory);
    DeleteObject(target);
    return pixels;
}

}  // namespace

Pixels CaptureClient(HWND window) {
    // A client rectangle starts at (0, 0), so right and bottom are the width and the height.
    RECT client;
    GetClientRect(window, &client);
    HDC device = GetDC(window);
    Pixels pixels = ReadDevice(device, client.right, client.bottom);
    ReleaseDC(window, device);
    return pixels;
}

// A bitmap can be selected into only one DC at a time, so the caller must not have it selected
// anywhere.
Pixels BitmapPixels(HBITMAP bitmap) {
    BITMAP shape = {};
    GetObjectA(bitmap, sizeof shape, &shape);
    HDC screen = GetDC(nullptr);
    HDC holder = CreateCompatibleDC(screen);
    HGDIOBJ old = SelectObject(holder, bitmap);
    Pixels pixels = ReadDevice(holder, shape.bmWidth, shape.bmHeight);
    SelectObject(holder, old);
    DeleteDC(holder);
    ReleaseDC(nullptr, screen);
    return pixels;
}

Pixels ReferenceText(HWND window, const char* text, int width, int height) {
    HDC device = GetDC(window);
    HDC memory = CreateCompatibleDC(device);
    HBITMAP canvas = CreateCompatibleBitmap(device, width, height);
    HGDIOBJ old = SelectObject(memory, canvas);
    RECT all = {0, 0, width, height};
    // The system owns this brush, so it is not deleted below.
    FillRect(memory, &all, GetSysColorBrush(COLOR_WINDOW));
    TextOutA(memory, 0, 0, text, lstrlenA(text));
    Pixels pixels = ReadDevice(memory, width, height);
    SelectObject(memory, old);
    DeleteObject(canvas);
    DeleteDC(memory);
    ReleaseDC(window, device);
    return pixels;
}

// Colours may come back rounded on a display of fewer than 24 bits.
bool SameColour(uint32_t a, uint32_t b) {
    // Red, green and blue are compared one by one: 0xFF against 0xF8 differs by 7 and passes, 0xFF
    // against 0xF6 by 9 and fails.
    for (int shift = 0; shift < 24; shift += 8) {
        const int da = static_cast<int>((a >> shift) & 0xFF);
        const int db = static_cast<int>((b >> shift) & 0xFF);
        if (std::abs(da - db) > 8) return false;
    }
    return true;
}

// A COLORREF has red in its lowest byte, Pixels has it in the third, so pure red 0x0000FF becomes
// 0xFF0000.
uint32_t WindowColour() {
    const COLORREF colour = GetSysColor(COLOR_WINDOW);
    return (GetRValue(colour) << 16) | (GetGValue(colour) << 8) | GetBValue(colour);
}

// --- The main window ----------------------------------------------------------

HINSTANCE PrepareShell() {
    // The static initialiser runs on the first call only, since a class name cannot be registered
    // twice in one process.
    static HINSTANCE instance = [] {
        HINSTANCE self = GetModuleHandleA(nullptr);
        LoadWindowTexts(self);
        RegisterMainWindowClass(self);
        AppInstance = self;
        return self;
    }();
    return instance;
}

void MainWindowTest::SetUp() {
    instance = PrepareShell();
    StatusClear();
    window = CreateMainWindow(instance);
    ASSERT_NE(window, nullptr);
    MainWindow = window;
    // Fully on the screen: Wine keeps pixels only for the part of a window that
    // lies on the screen.
    SetWindowPos(window, nullptr, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    PumpMessages(50);
    // Cleared last, so that the messages of creating, showing and first painting the window do not
    // count as the test's own.
    DefaultCalls.clear();
}

void MainWindowTest::TearDown() {
    // A test may have closed the window itself.
    if (IsWindow(window)) DestroyWindow(window);
    MainWindow = nullptr;
    StatusClear();
    // The destroyed window's quit message must not end a later test's loop.
    PumpMessages();
}

RECT MainWindowTest::Frame() const {
    RECT frame = {};
    GetWindowRect(window, &frame);
    return frame;
}
