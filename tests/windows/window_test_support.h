// What the window tests share: the main window fixture, message pumping, reading
// the client area back, and the record of the calls that the shell makes of
// DefWindowProcA and of the GDI objects a paint creates and deletes.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

// --- Calls recorded on their way to user32 and gdi32 (recorded_calls.cpp) ----

struct DefaultCall {
    HWND window;
    UINT message;
    WPARAM wparam;
};
extern std::vector<DefaultCall> DefaultCalls;  // every DefWindowProcA call of this program
bool ReachedDefault(HWND window, UINT message);
bool ReachedDefault(HWND window, UINT message, WPARAM wparam);

// GDI objects made by LoadBitmapA or CreateCompatibleDC and not yet deleted.
extern std::set<HGDIOBJ> LiveGdiObjects;
// How many objects LoadBitmapA and CreateCompatibleDC have made in this program.
extern size_t GdiObjectsMade;

// While set, every CreateThread of this program fails (ERROR_NOT_ENOUGH_MEMORY)
// and is counted.
extern bool RefuseCreateThread;
extern int CreateThreadRefusals;

// --- Messages -----------------------------------------------------------------

// Dispatches whatever is queued for this thread, for at least ms milliseconds.
void PumpMessages(DWORD ms = 0);

// Runs the loop of the program with a deadline: if nothing ends it within
// limit_ms, the loop is ended with code 99 so that the test fails instead of hanging.
int RunMessageLoopWithin(HACCEL accelerators, DWORD limit_ms);

// Calls act on the GUI thread, from a timer, until it returns true or limit_ms
// has passed; used to drive modal loops (dialogs, message boxes) from inside.
// Returns false when the time ran out.
using TimerStep = std::function<bool()>;
void DriveFromTimer(TimerStep step, const std::function<void()>& open, DWORD limit_ms = 5000);

// A top-level window of this thread with the given class and caption, or null.
HWND FindThreadWindow(const char* class_name, const char* caption);

// --- Pixels -------------------------------------------------------------------

struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> rgb;  // 0x00RRGGBB, rows top-down
    uint32_t At(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
};

// The client area as it stands on the window's surface.
Pixels CaptureClient(HWND window);
// A bitmap's pixels as the display would show them.
Pixels BitmapPixels(HBITMAP bitmap);
// Text drawn with a fresh device context's defaults at (0, 0) on the window colour.
Pixels ReferenceText(HWND window, const char* text, int width, int height);

bool SameColour(uint32_t a, uint32_t b);
uint32_t WindowColour();

// --- The main window ----------------------------------------------------------

// Loads the strings, registers the class and sets AppInstance once per process.
HINSTANCE PrepareShell();

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override;     // empty log, a new main window shown at (40, 40)
    void TearDown() override;  // window destroyed, MainWindow null, queue drained

    RECT Frame() const;
    HWND window = nullptr;
    HINSTANCE instance = nullptr;
};
