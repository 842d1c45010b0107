// The window as the entry point starts it (StartShell): where Windows places a
// new window, in the show state the program was started with, and with the
// program's own message loop and accelerator table taking keys as the keyboard
// sends them; and the entry point's end when Windows refuses its worker.
#include <winternl.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/shell_win32.h"
#include "app/status_log.h"
#include "host/host.h"
#include "tests/core/design_numbers.h"
#include "tests/core/messages.h"
#include "window_test_support.h"

namespace {

class StartUp : public ::testing::Test {
protected:
    void SetUp() override {
        GetKeyboardState(saved_keys_);
        instance = GetModuleHandleA(nullptr);
    }

    void TearDown() override {
        if (IsWindow(window)) DestroyWindow(window);
        if (accelerators != nullptr) DestroyAcceleratorTable(accelerators);
        MainWindow = nullptr;
        StatusClear();
        SetKeyboardState(saved_keys_);
        PumpMessages();  // the destroyed window's quit message ends no later loop
    }

    // The start-up of the entry point, given the show state a shortcut would pass.
    void Start(int show) {
        if (IsWindow(window)) DestroyWindow(window);
        if (accelerators != nullptr) DestroyAcceleratorTable(accelerators);
        PumpMessages();
        window = StartShell(instance, show, &accelerators);
        ASSERT_NE(window, nullptr);
        ASSERT_EQ(MainWindow, window);
        PumpMessages(50);
    }

    // Keys go to the menu only while the window keeps the focus, and the display
    // tells of a change of focus a while after it happened: so the window is
    // given time to become the foreground window with the focus, and the news of
    // earlier windows' focus to arrive, before keys are typed.
    void SettleFocus() {
        const DWORD start = GetTickCount();
        while ((GetForegroundWindow() != window || GetFocus() != window) && GetTickCount() - start < 2000) {
            PumpMessages(10);
        }
        PumpMessages(100);
    }

    RECT Frame() const {
        RECT frame = {};
        GetWindowRect(window, &frame);
        return frame;
    }

    HINSTANCE instance = nullptr;
    HWND window = nullptr;
    HACCEL accelerators = nullptr;

private:
    BYTE saved_keys_[256] = {};
};

// --- Keys as the keyboard sends them ------------------------------------------

// One keyboard message as the system posts it: the key and its key data
// (repeat count 1, scan code, extended-key, context (Alt down), previous state
// and transition bits).
struct Stroke {
    UINT message;
    WPARAM key;
    LPARAM data;
};

constexpr LPARAM AltBit = 1 << 29;
constexpr LPARAM WasDownBit = 1 << 30;
constexpr LPARAM ReleasedBit = static_cast<LPARAM>(1u << 31);
constexpr LPARAM ExtendedBit = 1 << 24;

bool IsExtendedKey(WPARAM key) {
    return key == VK_LEFT || key == VK_UP || key == VK_RIGHT || key == VK_DOWN;
}

Stroke Key(UINT message, WPARAM key, bool repeated = false) {
    LPARAM data = 1 | (static_cast<LPARAM>(MapVirtualKeyA(static_cast<UINT>(key), MAPVK_VK_TO_VSC)) << 16);
    if (IsExtendedKey(key)) data |= ExtendedBit;
    if (message == WM_SYSKEYDOWN || message == WM_SYSKEYUP) data |= AltBit;
    if (message == WM_KEYUP || message == WM_SYSKEYUP) data |= WasDownBit | ReleasedBit;
    if (repeated) data |= WasDownBit;
    return {message, key, data};
}

// Alt held, the character's key pressed and released with Shift if the layout
// puts the character there, Alt let go: with Alt down every key-down and key-up is
// a system one, and Alt's own release after another key an ordinary key-up.
std::vector<Stroke> AltWith(char character) {
    const SHORT scan = VkKeyScanA(character);
    const WPARAM key = LOBYTE(scan);
    const bool shift = (HIBYTE(scan) & 1) != 0;
    std::vector<Stroke> strokes = {Key(WM_SYSKEYDOWN, VK_MENU)};
    if (shift) strokes.push_back(Key(WM_SYSKEYDOWN, VK_SHIFT));
    strokes.push_back(Key(WM_SYSKEYDOWN, key));
    strokes.push_back(Key(WM_SYSKEYUP, key));
    if (shift) strokes.push_back(Key(WM_SYSKEYUP, VK_SHIFT));
    strokes.push_back(Key(WM_KEYUP, VK_MENU));
    return strokes;
}

std::vector<Stroke> Press(char character) {
    const WPARAM key = LOBYTE(VkKeyScanA(character));
    return {Key(WM_KEYDOWN, key), Key(WM_KEYUP, key)};
}

std::vector<Stroke> Arrow(WPARAM key, int presses) {
    std::vector<Stroke> strokes;
    for (int n = 0; n < presses; ++n) strokes.push_back(Key(WM_KEYDOWN, key, n > 0));  // held: auto-repeat
    strokes.push_back(Key(WM_KEYUP, key));
    return strokes;
}

std::vector<Stroke> Then(std::vector<Stroke> first, const std::vector<Stroke>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The thread's key state as the system keeps it while it hands out keyboard
// messages: a key is down from its key-down until its key-up.
void TrackKeyState(const Stroke& stroke) {
    BYTE keys[256];
    GetKeyboardState(keys);
    const bool down = stroke.message == WM_KEYDOWN || stroke.message == WM_SYSKEYDOWN;
    const BYTE state = down ? 0x80 : 0x00;
    keys[stroke.key] = state;
    if (stroke.key == VK_MENU) keys[VK_LMENU] = state;
    if (stroke.key == VK_SHIFT) keys[VK_LSHIFT] = state;
    SetKeyboardState(keys);
}

bool AboutIsOpen() { return FindThreadWindow("#32770", "About TAMLIN") != nullptr; }

// The messages of menus, focus and activation that the main window is sent while
// a case runs, in order: printed when the case fails, since a menu that a change
// of focus cancelled looks just like keys that did nothing.
class SentTrail {
public:
    explicit SentTrail(HWND window) {
        target_ = window;
        trail_.clear();
        hook_ = SetWindowsHookExA(WH_CALLWNDPROC, Record, nullptr, GetCurrentThreadId());
    }
    ~SentTrail() {
        if (hook_ != nullptr) UnhookWindowsHookEx(hook_);
    }
    SentTrail(const SentTrail&) = delete;
    SentTrail& operator=(const SentTrail&) = delete;

    static const std::string& Text() { return trail_; }

private:
    static LRESULT CALLBACK Record(int code, WPARAM wparam, LPARAM lparam) {
        const CWPSTRUCT* sent = reinterpret_cast<const CWPSTRUCT*>(lparam);
        if (code == HC_ACTION && sent->hwnd == target_) {
            const char* name = nullptr;
            switch (sent->message) {
            case WM_ACTIVATE: name = LOWORD(sent->wParam) == WA_INACTIVE ? "WM_ACTIVATE(inactive)" : "WM_ACTIVATE"; break;
            case WM_SETFOCUS: name = "WM_SETFOCUS"; break;
            case WM_KILLFOCUS: name = "WM_KILLFOCUS"; break;
            case WM_CANCELMODE: name = "WM_CANCELMODE"; break;
            case WM_SYSCOMMAND: name = "WM_SYSCOMMAND"; break;
            case WM_ENTERMENULOOP: name = "WM_ENTERMENULOOP"; break;
            case WM_INITMENUPOPUP: name = "WM_INITMENUPOPUP"; break;
            case WM_EXITMENULOOP: name = "WM_EXITMENULOOP"; break;
            default: break;
            }
            if (name != nullptr) trail_ += std::string(trail_.empty() ? "" : ", ") + name;
        }
        return CallNextHookEx(nullptr, code, wparam, lparam);
    }

    static HWND target_;
    static std::string trail_;
    HHOOK hook_ = nullptr;
};
HWND SentTrail::target_ = nullptr;
std::string SentTrail::trail_;

}  // namespace

// Each stroke is posted from a timer, which fires only when the queue is empty:
// so, as with the keyboard, the character message that TranslateMessage makes of
// a key-down comes before the next key.
TEST_F(StartUp, KeysAsTheKeyboardSendsThemWorkThroughTheProgramsOwnLoopAndTable) {
    enum class Ending { AboutOpensAndWindowStays, WindowExits, WindowMoves };
    struct Case {
        const char* name;
        std::vector<Stroke> strokes;
        std::vector<Stroke> once_the_menu_shows;  // typed as a person would: after looking
        Ending ending;
        int dx;
        int dy;
    };
    const Case cases[] = {
        {"Alt+?", AltWith('?'), {}, Ending::AboutOpensAndWindowStays, 0, 0},
        {"Alt+/", AltWith('/'), {}, Ending::AboutOpensAndWindowStays, 0, 0},
        {"Alt+F, then X", AltWith('f'), Press('x'), Ending::WindowExits, 0, 0},
        // 1 left, 2 up, 3 right, 4 down, the repeated presses as auto-repeat.
        {"arrows", Then(Then(Arrow(VK_LEFT, 1), Arrow(VK_UP, 2)), Then(Arrow(VK_RIGHT, 3), Arrow(VK_DOWN, 4))), {},
         Ending::WindowMoves, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(SW_SHOWNORMAL);
        SettleFocus();
        const SentTrail trail(window);
        const bool failed_before = HasFailure();
        const RECT before = Frame();
        size_t played = 0;
        bool about_seen = false;
        bool stayed_after_about = false;
        bool exit_posted = false;
        RECT after = {};
        bool menu_seen = false;
        std::vector<std::function<bool()>> script;
        // Posts the next of strokes at each call; true once all are posted or
        // the window is gone.
        size_t typed = 0;
        const auto type = [&](const std::vector<Stroke>& strokes) {
            if (!IsWindow(window)) return true;
            const Stroke& stroke = strokes[typed];
            TrackKeyState(stroke);
            PostMessageA(window, stroke.message, stroke.key, stroke.data);
            ++played;
            if (++typed < strokes.size()) return false;
            typed = 0;
            return true;
        };
        script.push_back([&] { return type(c.strokes); });
        if (!c.once_the_menu_shows.empty()) {
            script.push_back([&] { return menu_seen = FindThreadWindow("#32768", nullptr) != nullptr; });
            script.push_back([&] { return type(c.once_the_menu_shows); });
        }
        if (c.ending == Ending::AboutOpensAndWindowStays) {
            script.push_back([&] {
                HWND about = FindThreadWindow("#32770", "About TAMLIN");
                if (about == nullptr) return false;
                about_seen = true;
                PostMessageA(about, WM_COMMAND, IDCANCEL, 0);
                return true;
            });
            script.push_back([&] {
                if (AboutIsOpen()) return false;
                stayed_after_about = IsWindow(window) && IsWindowVisible(window);
                return true;
            });
        }
        if (c.ending == Ending::WindowMoves) {
            script.push_back([&] {
                after = Frame();
                return true;
            });
        }
        if (c.ending != Ending::WindowExits) {
            script.push_back([&] {
                exit_posted = PostMessageA(window, WM_COMMAND, design::CmdExit, 0) != 0;
                return true;
            });
        }
        size_t next = 0;
        int code = -1;
        DriveFromTimer(
            [&] {
                while (next < script.size() && script[next]()) ++next;
                if (next < script.size()) return false;
                // Alt+F, then X: the loop must end by itself, with the window gone.
                return c.ending != Ending::WindowExits || !IsWindow(window);
            },
            [&] { code = RunMessageLoopWithin(accelerators, 8000); }, 8000);
        // File / Exit acts on X's key-down: its key-up finds the window gone.
        EXPECT_EQ(played, c.strokes.size() + c.once_the_menu_shows.size() - (c.ending == Ending::WindowExits ? 1 : 0));
        EXPECT_EQ(code, 0) << "99: the loop did not end within its time";
        EXPECT_FALSE(IsWindow(window));
        switch (c.ending) {
        case Ending::AboutOpensAndWindowStays:
            EXPECT_TRUE(about_seen);
            EXPECT_TRUE(stayed_after_about);
            EXPECT_TRUE(exit_posted);
            break;
        case Ending::WindowExits:
            EXPECT_TRUE(menu_seen);
            break;  // no exit was posted: the keys ended the loop
        case Ending::WindowMoves:
            EXPECT_EQ(after.left - before.left, c.dx);
            EXPECT_EQ(after.top - before.top, c.dy);
            EXPECT_EQ(after.right - after.left, before.right - before.left);
            EXPECT_EQ(after.bottom - after.top, before.bottom - before.top);
            EXPECT_TRUE(exit_posted);
            break;
        }
        if (!failed_before && HasFailure()) {
            std::printf("%s: the main window was sent: %s\n", c.name, SentTrail::Text().c_str());
        }
    }
}

// --- The place ------------------------------------------------------------------

namespace {

// The start-up position that a starter gives the process (STARTUPINFO's dwX and
// dwY with STARTF_USEPOSITION), as the process keeps it: its parameters in the
// process environment block, whose fields after the command line are the
// environment and then StartingX, StartingY, CountX, CountY, CountCharsX,
// CountCharsY, FillAttribute and WindowFlags.
struct StartPosition {
    ULONG* fields;
    ULONG saved[8];

    StartPosition() {
        RTL_USER_PROCESS_PARAMETERS* parameters = NtCurrentTeb()->ProcessEnvironmentBlock->ProcessParameters;
        fields = reinterpret_cast<ULONG*>(reinterpret_cast<unsigned char*>(&parameters->CommandLine + 1) + sizeof(void*));
        for (int n = 0; n < 8; ++n) saved[n] = fields[n];
    }
    ~StartPosition() {
        for (int n = 0; n < 8; ++n) fields[n] = saved[n];
    }
    void Give(ULONG x, ULONG y) {
        fields[0] = x;
        fields[1] = y;
        fields[7] |= STARTF_USEPOSITION;
    }
};

LRESULT CALLBACK PlainWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcA(window, message, wparam, lparam);
}

}  // namespace

// The window is created where Windows places a new window (x CW_USEDEFAULT): the
// starter's position when it gives one, else a place of Windows' choosing. Under
// Wine a window at CW_USEDEFAULT without a starter's position comes at the
// screen's corner, as one made at (0, 0) would: so the process is given a
// position as a starter gives it, and a plain window made at CW_USEDEFAULT first
// shows that Windows takes it.
TEST_F(StartUp, WindowComesWhereWindowsPlacesANewWindow) {
    StartPosition position;
    position.Give(137, 91);
    WNDCLASSA plain = {};
    plain.lpfnWndProc = PlainWindowProc;
    plain.hInstance = instance;
    plain.lpszClassName = "TamlinPlainWindow";
    RegisterClassA(&plain);
    HWND reference = CreateWindowExA(0, plain.lpszClassName, "", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, 300, 200,
                                     nullptr, nullptr, instance, nullptr);
    ASSERT_NE(reference, nullptr);
    RECT placed = {};
    GetWindowRect(reference, &placed);
    DestroyWindow(reference);
    ASSERT_EQ(placed.left, 137) << "Windows does not take the starter's position here";
    ASSERT_EQ(placed.top, 91);

    Start(SW_SHOWNORMAL);
    const RECT frame = Frame();
    EXPECT_EQ(frame.left, 137);
    EXPECT_EQ(frame.top, 91);
    EXPECT_EQ(frame.right - frame.left, 500);
    EXPECT_EQ(frame.bottom - frame.top, 250);
}

// --- The show state -------------------------------------------------------------

// What a shortcut passes for its three "Run" choices, and the window that follows.
TEST_F(StartUp, WindowTakesTheShowStateTheProgramWasStartedWith) {
    struct Case {
        const char* name;
        int show;
        bool minimised;
        bool maximised;
        bool may_be_active;
    };
    const Case cases[] = {
        {"normal window", SW_SHOWNORMAL, false, false, true},
        {"minimised", SW_SHOWMINNOACTIVE, true, false, false},
        {"maximised", SW_SHOWMAXIMIZED, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.show);
        EXPECT_TRUE(IsWindowVisible(window));
        EXPECT_EQ(IsIconic(window) != 0, c.minimised);
        EXPECT_EQ(IsZoomed(window) != 0, c.maximised);
        if (!c.may_be_active) {
            EXPECT_NE(GetActiveWindow(), window);
        }
        // The window keeps its own size for when it is restored.
        WINDOWPLACEMENT placement = {};
        placement.length = sizeof placement;
        ASSERT_TRUE(GetWindowPlacement(window, &placement));
        EXPECT_EQ(placement.rcNormalPosition.right - placement.rcNormalPosition.left, 500);
        EXPECT_EQ(placement.rcNormalPosition.bottom - placement.rcNormalPosition.top, 250);
    }
}

// --- The worker refused -----------------------------------------------------------

// The entry point as a whole, with Windows refusing the worker's thread (it has
// nothing left to give): an error box over the window tells so, and once it is
// closed the program ends with 1, no worker ever started.
TEST_F(StartUp, RefusedWorkerIsToldInAnErrorBoxOverTheWindowAndTheProgramEnds) {
    HWND owner = nullptr;
    bool owner_visible = false;
    std::string text;
    bool only_ok = false;
    int exit_code = -1;
    bool box_before_end = false;
    RefuseCreateThread = true;
    DriveFromTimer(
        [&]() {
            HWND box = FindThreadWindow("#32770", msg::ErrorCaption);
            if (box == nullptr) return false;
            box_before_end = exit_code == -1;
            owner = GetWindow(box, GW_OWNER);
            owner_visible = IsWindowVisible(owner) != FALSE;
            char shown[200] = "";
            GetDlgItemTextA(box, 0xFFFF, shown, sizeof shown);
            text = shown;
            only_ok = GetDlgItem(box, IDOK) != nullptr && GetDlgItem(box, IDYES) == nullptr &&
                      GetDlgItem(box, IDNO) == nullptr && GetDlgItem(box, IDCANCEL) == nullptr;
            PostMessageA(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
            return true;
        },
        [&] {
            char command_line[] = "";
            exit_code = WinMain(instance, nullptr, command_line, SW_SHOWNORMAL);
        });
    RefuseCreateThread = false;
    window = static_cast<HWND>(MainWindow);  // the fixture's end closes it

    EXPECT_EQ(CreateThreadRefusals, 1);
    EXPECT_TRUE(box_before_end);
    EXPECT_EQ(text, msg::CreateThreadError);
    EXPECT_TRUE(only_ok);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner, window);
    EXPECT_TRUE(owner_visible);
    EXPECT_EQ(exit_code, 1);
}
