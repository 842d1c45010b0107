// The Win32 host seam: repaint requests (of the main window alone), posted
// commands, message boxes owned by the main window, the COM-port touch and the
// clock; and the timer resolution's request to stay raised while the window
// cannot be seen.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/shell_win32.h"
#include "app/status_log.h"
#include "host/host.h"
#include "host/timer_resolution_win32.h"
#include "window_test_support.h"

using HostSeam = MainWindowTest;

TEST_F(HostSeam, RepaintRequestMarksTheWholeClientAreaWithErase) {
    UpdateWindow(window);
    ValidateRect(window, nullptr);
    DefaultCalls.clear();
    HostRequestRepaint(window);
    RECT dirty = {};
    ASSERT_TRUE(GetUpdateRect(window, &dirty, FALSE));
    RECT client = {};
    GetClientRect(window, &client);
    EXPECT_TRUE(EqualRect(&dirty, &client));
    UpdateWindow(window);
    // The background is erased by the default handling before the paint.
    EXPECT_TRUE(ReachedDefault(window, WM_ERASEBKGND));
}

// A log line asks for the main window's repaint and no other: another window of
// the program (and of the desktop) is left as it is.
TEST_F(HostSeam, ALogLineRepaintsTheMainWindowAndNoOther) {
    HWND other = CreateWindowExA(0, "STATIC", "Another window of the program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 600,
                                 40, 240, 160, nullptr, nullptr, instance, nullptr);
    ASSERT_NE(other, nullptr);
    UpdateWindow(window);
    UpdateWindow(other);
    PumpMessages(50);
    ValidateRect(window, nullptr);
    ValidateRect(other, nullptr);
    ASSERT_FALSE(GetUpdateRect(window, nullptr, FALSE));
    ASSERT_FALSE(GetUpdateRect(other, nullptr, FALSE));
    StatusAddLine("Device searching...");
    EXPECT_TRUE(GetUpdateRect(window, nullptr, FALSE)) << "the main window is to be repainted";
    EXPECT_FALSE(GetUpdateRect(other, nullptr, FALSE)) << "another window was made to repaint too";
    DestroyWindow(other);
}

TEST_F(HostSeam, RepaintRequestForAWindowThatIsGoneDoesNothing) {
    HWND gone = CreateMainWindow(instance);
    DestroyWindow(gone);
    PumpMessages();
    HostRequestRepaint(gone);
    HostPostCommand(gone, 4242);
    MSG message;
    EXPECT_FALSE(PeekMessageA(&message, nullptr, WM_COMMAND, WM_COMMAND, PM_NOREMOVE));
}

TEST_F(HostSeam, PostedCommandArrivesAsWmCommandWithoutWaiting) {
    HostPostCommand(window, 4242);
    MSG message = {};
    ASSERT_TRUE(PeekMessageA(&message, window, WM_COMMAND, WM_COMMAND, PM_REMOVE));
    EXPECT_EQ(message.wParam, 4242u);
    EXPECT_EQ(message.lParam, 0);
}

TEST_F(HostSeam, MessageBoxIsOwnedByTheWindowAndGivesTheAnswer) {
    struct Case {
        const char* name;
        unsigned style;
        int press;  // a button to click, or 0 for Enter on the default button
        int answer;
    };
    const Case cases[] = {
        {"error box, Enter", HostBoxOk | HostBoxIconError, 0, HostAnswerOk},
        {"question, Enter picks the default No", HostBoxYesNo | HostBoxIconQuestion | HostBoxDefaultButton2, 0,
         HostAnswerNo},
        {"question, Yes clicked", HostBoxYesNo | HostBoxIconQuestion | HostBoxDefaultButton2, IDYES, HostAnswerYes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND owner = nullptr;
        std::string text;
        int answer = -1;
        DriveFromTimer(
            [&]() {
                HWND box = FindThreadWindow("#32770", "Caption of the test");
                if (box == nullptr) return false;
                owner = GetWindow(box, GW_OWNER);
                char shown[200] = "";
                // The text is the static control with the id 0xFFFF of the box.
                GetDlgItemTextA(box, 0xFFFF, shown, sizeof shown);
                text = shown;
                if (c.press != 0) {
                    PostMessageA(GetDlgItem(box, c.press), BM_CLICK, 0, 0);
                } else {
                    HWND focus = GetFocus();
                    PostMessageA(focus != nullptr ? focus : box, WM_KEYDOWN, VK_RETURN, 0x001C0001);
                }
                return true;
            },
            [&] { answer = HostMessageBox(window, "Text of the test", "Caption of the test", c.style); });
        EXPECT_EQ(owner, window);
        EXPECT_EQ(text, "Text of the test");
        EXPECT_EQ(answer, c.answer);
    }
}

TEST(HostComPort, TouchOpensAndClosesAnExistingDeviceAndPassesOverMissingOnes) {
    EXPECT_FALSE(HostTouchComPort("\\\\.\\COM251"));
    char folder[MAX_PATH] = "";
    GetTempPathA(sizeof folder, folder);
    const std::string path = std::string(folder) + "tamlin_touch_test.tmp";
    HANDLE made = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    CloseHandle(made);
    EXPECT_TRUE(HostTouchComPort(path.c_str()));
    // Opened without sharing: a second exclusive open succeeds only if the touch closed it.
    HANDLE again = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
    // The touch asks for the port to itself: while anyone else has it open, even
    // sharing it with everybody, the touch fails and does no harm.
    HANDLE shared = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(shared, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(HostTouchComPort(path.c_str()));
    CloseHandle(shared);
    DeleteFileA(path.c_str());
}

// The tick count may move in steps of a scheduler tick (about 16 ms), so every
// sleep shows at least 150 ms of its 200. How much later than asked the thread
// wakes is the machine's: a busy one may wake it late now and then, but not on
// five tries in a row, so one of up to five must end within 100 ms over. A sleep
// of twice the time, or of another unit, is over on every try.
TEST(HostClock, SleepPassesTimeOnTheTickCount) {
    constexpr uint32_t AskedMs = 200, LeastMs = 150, OverMs = 100;
    constexpr int Tries = 5;
    bool within = false;
    for (int n = 0; n < Tries && !within; ++n) {
        const uint32_t start = HostTickCount();
        HostSleep(AskedMs);
        const uint32_t elapsed = HostTickCount() - start;
        std::printf("HostSleep(%u) took %u ms\n", static_cast<unsigned>(AskedMs), static_cast<unsigned>(elapsed));
        EXPECT_GE(elapsed, LeastMs);
        within = elapsed < AskedMs + OverMs;
    }
    EXPECT_TRUE(within) << "each of " << Tries << " sleeps took " << OverMs << " ms or more beyond " << AskedMs;
}

namespace {

// What a SetProcessInformation call was given, and what it answers.
struct SetInformationCall {
    int calls = 0;
    HANDLE process = nullptr;
    int information_class = -1;
    DWORD size = 0;
    unsigned char bytes[64] = {};
    BOOL answer = TRUE;
} Seen;

BOOL WINAPI RecordSetInformation(HANDLE process, PROCESS_INFORMATION_CLASS information_class, LPVOID information,
                                 DWORD size) {
    ++Seen.calls;
    Seen.process = process;
    Seen.information_class = static_cast<int>(information_class);
    Seen.size = size;
    std::memcpy(Seen.bytes, information, size < sizeof Seen.bytes ? size : sizeof Seen.bytes);
    return Seen.answer;
}

uint32_t Word(int index) {
    uint32_t value;
    std::memcpy(&value, Seen.bytes + 4 * index, sizeof value);
    return value;
}

}  // namespace

// Windows' documented request that a process's timer resolution be honoured also
// while its windows are minimised or covered: class ProcessPowerThrottling (4),
// a state of three 32-bit words, version 1, the timer-resolution flag (4) in the
// control mask and cleared in the state mask. The numbers are the documentation's.
TEST(HostTimerResolution, KeptWhenHiddenAsksForTheResolutionNeverToBeThrottled) {
    for (const BOOL answer : {TRUE, FALSE}) {
        Seen = SetInformationCall{};
        Seen.answer = answer;
        EXPECT_EQ(KeepTimerResolutionWhenHidden(RecordSetInformation), answer != FALSE);
        ASSERT_EQ(Seen.calls, 1);
        EXPECT_EQ(GetProcessId(Seen.process), GetCurrentProcessId());
        EXPECT_EQ(Seen.information_class, 4);
        ASSERT_EQ(Seen.size, 12u);
        EXPECT_EQ(Word(0), 1u) << "version";
        EXPECT_EQ(Word(1), 4u) << "control mask: the timer resolution";
        EXPECT_EQ(Word(2), 0u) << "state mask: not throttled";
    }
    // Windows 7 has no such call: nothing is asked.
    EXPECT_FALSE(KeepTimerResolutionWhenHidden(nullptr));
}
