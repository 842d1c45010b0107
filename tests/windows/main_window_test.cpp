// The main window: its class, resources, menu and accelerators, the arrow keys,
// the commands and the end of the message loop.
#include <string>
#include <vector>

#include "app/shell_win32.h"
#include "host/host.h"
#include "tests/core/design_numbers.h"
#include "update/update.h"
#include "tests/core/design_numbers.h"
#include "window_test_support.h"

namespace {

// Looks the item up by position and not by command id, because a popup entry in the menu bar has
// no id of its own. The buffer starts empty, so a position that does not exist gives an empty
// string.
std::string MenuText(HMENU menu, UINT position) {
    char text[100] = "";
    GetMenuStringA(menu, position, text, sizeof text, MF_BYPOSITION);
    return text;
}

// The pointer leads into the loaded module's own resource data, so the caller frees nothing and
// must not write through it. When the resource is not found the result is null and *size is left
// as it was; callers start it at 0 and assert on the pointer before they read.
const BYTE* ResourceBytes(HINSTANCE instance, int id, LPCSTR type, DWORD* size) {
    HRSRC found = FindResourceA(instance, MAKEINTRESOURCEA(id), type);
    if (found == nullptr) return nullptr;
    *size = SizeofResource(instance, found);
    return static_cast<const BYTE*>(LockResource(LoadResource(instance, found)));
}

}  // namespace

using MainWindowShape = MainWindowTest;

TEST_F(MainWindowShape, ClassIsRegisteredAsTheProgramNeedsIt) {
    EXPECT_STREQ(WindowClassName, "TAMLIN");
    WNDCLASSEXA found = {};
    found.cbSize = sizeof found;
    ASSERT_TRUE(GetClassInfoExA(instance, "TAMLIN", &found));
    EXPECT_EQ(found.style, static_cast<UINT>(CS_HREDRAW | CS_VREDRAW));
    EXPECT_EQ(found.lpfnWndProc, MainWindowProc);
    EXPECT_EQ(found.cbClsExtra, 0);
    EXPECT_EQ(found.cbWndExtra, 0);
    EXPECT_EQ(found.hInstance, instance);
    EXPECT_NE(found.hIcon, nullptr);
    // LoadIconA hands out a shared icon, so a second load of the same resource gives the same
    // handle and the two can be compared. The same holds for the system cursor below.
    EXPECT_EQ(found.hIcon, LoadIconA(instance, MAKEINTRESOURCEA(design::AppIcon)));
    EXPECT_EQ(found.hCursor, LoadCursorA(nullptr, IDC_ARROW));
    // A class may give a system colour in place of a brush handle: the colour's index plus one,
    // cast to a handle. The added one keeps colour 0 apart from a null brush.
    EXPECT_EQ(reinterpret_cast<INT_PTR>(found.hbrBackground), COLOR_WINDOW + 1);
    // The menu name is a resource number packed into a pointer, so the pointers are compared; a
    // text comparison would read memory at that number.
    EXPECT_EQ(found.lpszMenuName, MAKEINTRESOURCEA(design::MainMenu));
}

TEST_F(MainWindowShape, WindowHasTitleClassStyleAndOuterSize) {
    char text[100] = "";
    GetWindowTextA(window, text, sizeof text);
    EXPECT_STREQ(text, "  TAMLIN");
    GetClassNameA(window, text, sizeof text);
    EXPECT_STREQ(text, "TAMLIN");
    const LONG style = GetWindowLongA(window, GWL_STYLE);
    // WS_OVERLAPPEDWINDOW is several bits together. Comparing the masked style with the whole
    // constant demands all of them, where a plain non-zero test would pass on one.
    EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, static_cast<LONG>(WS_OVERLAPPEDWINDOW));
    EXPECT_EQ(style & (WS_CHILD | WS_POPUP), 0);
    const RECT frame = Frame();
    EXPECT_EQ(frame.right - frame.left, 500);
    EXPECT_EQ(frame.bottom - frame.top, 250);
}

TEST_F(MainWindowShape, NewWindowStaysHiddenUntilShown) {
    HWND hidden = CreateMainWindow(instance);
    ASSERT_NE(hidden, nullptr);
    EXPECT_FALSE(IsWindowVisible(hidden));
    DestroyWindow(hidden);
    PumpMessages();
}

TEST_F(MainWindowShape, MenuBarOffersExitAndAbout) {
    HMENU bar = GetMenu(window);
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(GetMenuItemCount(bar), 2);
    struct Item {
        const char* popup;
        const char* item;
        UINT command;
    };
    // In the order of the menu bar, since the loop uses the index as the position. The ampersands
    // belong to the text that Windows returns, so they are compared too.
    const Item items[] = {{"&File", "E&xit", design::CmdExit}, {"&Help", "&About ...", design::CmdAbout}};
    for (UINT n = 0; n < 2; ++n) {
        SCOPED_TRACE(items[n].popup);
        EXPECT_EQ(MenuText(bar, n), items[n].popup);
        HMENU popup = GetSubMenu(bar, n);
        ASSERT_NE(popup, nullptr);
        ASSERT_EQ(GetMenuItemCount(popup), 1);
        EXPECT_EQ(MenuText(popup, 0), items[n].item);
        EXPECT_EQ(GetMenuItemID(popup, 0), items[n].command);
    }
}

TEST_F(MainWindowShape, AcceleratorsAreAltWithQuestionMarkAndSlash) {
    HACCEL table = LoadAcceleratorsA(instance, MAKEINTRESOURCEA(design::Accelerators));
    ASSERT_NE(table, nullptr);
    ACCEL entries[4] = {};
    // Without a destination the call returns the number of entries in the table. The second call
    // has room for 4, so its 2 is the real count and not a cut-off one.
    ASSERT_EQ(CopyAcceleratorTableA(table, nullptr, 0), 2);
    ASSERT_EQ(CopyAcceleratorTableA(table, entries, 4), 2);
    // The character codes of '?' and '/', in the order of the table's entries.
    const WORD keys[] = {0x3F, 0x2F};
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        // Alt only: a character code, not a virtual key.
        EXPECT_EQ(entries[n].fVirt, FALT);
        EXPECT_EQ(entries[n].key, keys[n]);
        EXPECT_EQ(entries[n].cmd, design::CmdAbout);
    }
    DestroyAcceleratorTable(table);
}

// Follows the group resource to its images: a header of three words (reserved, type, count), then
// 14 bytes for each image, with the size in bytes 0 and 1, the bit depth at 6 and the id of the
// RT_ICON resource at 12. Each image must agree with what its entry says.
TEST_F(MainWindowShape, IconGroupHoldsLargeAndSmallSixteenColourImages) {
    DWORD size = 0;
    const BYTE* group = ResourceBytes(instance, design::AppIcon, MAKEINTRESOURCEA(14), &size);  // RT_GROUP_ICON
    ASSERT_NE(group, nullptr);
    ASSERT_GE(size, 6u);
    const WORD* header = reinterpret_cast<const WORD*>(group);
    EXPECT_EQ(header[1], 1);  // icons, not cursors
    ASSERT_EQ(header[2], 2);
    // 34 bytes, the header and both entries, must be there before the loop reads them: entry 0
    // starts at byte 6, entry 1 at byte 20.
    ASSERT_GE(size, 6u + 2 * 14);
    std::set<int> sizes;
    for (int n = 0; n < 2; ++n) {
        const BYTE* entry = group + 6 + 14 * n;
        const WORD bits = *reinterpret_cast<const WORD*>(entry + 6);
        const WORD image_id = *reinterpret_cast<const WORD*>(entry + 12);
        EXPECT_EQ(bits, 4);
        DWORD image_size = 0;
        const BYTE* image = ResourceBytes(instance, image_id, MAKEINTRESOURCEA(3), &image_size);  // RT_ICON
        ASSERT_NE(image, nullptr);
        const BITMAPINFOHEADER* info = reinterpret_cast<const BITMAPINFOHEADER*>(image);
        EXPECT_EQ(info->biBitCount, 4);
        EXPECT_EQ(info->biWidth, entry[0]);
        // An icon's header counts both the colour and the mask rows, so the 32-pixel image states
        // a height of 64.
        EXPECT_EQ(info->biHeight, 2 * entry[1]);  // colour rows and mask rows
        sizes.insert(info->biWidth);
    }
    // A set leaves the order of the images open, yet two images of one size would leave a single
    // element and fail.
    EXPECT_EQ(sizes, (std::set<int>{16, 32}));
}

TEST_F(MainWindowShape, LogoIsSixteenColourBottomUpBitmapInTheStandardPalette) {
    DWORD size = 0;
    const BYTE* bytes = ResourceBytes(instance, design::LogoBitmap, MAKEINTRESOURCEA(2), &size);  // RT_BITMAP
    ASSERT_NE(bytes, nullptr);
    const BITMAPINFOHEADER* info = reinterpret_cast<const BITMAPINFOHEADER*>(bytes);
    EXPECT_EQ(info->biWidth, 160);
    EXPECT_EQ(info->biHeight, 46);  // positive: rows stored bottom-up
    EXPECT_EQ(info->biBitCount, 4);
    EXPECT_EQ(info->biCompression, static_cast<DWORD>(BI_RGB));
    // The order counts: each 4-bit pixel is an index into this table.
    const COLORREF standard[16] = {
        RGB(0, 0, 0),       RGB(128, 0, 0),   RGB(0, 128, 0),   RGB(128, 128, 0),
        RGB(0, 0, 128),     RGB(128, 0, 128), RGB(0, 128, 128), RGB(192, 192, 192),
        RGB(128, 128, 128), RGB(255, 0, 0),   RGB(0, 255, 0),   RGB(255, 255, 0),
        RGB(0, 0, 255),     RGB(255, 0, 255), RGB(0, 255, 255), RGB(255, 255, 255)};
    // A bitmap resource has no file header. It begins with the info header, and the palette
    // follows after biSize bytes.
    const RGBQUAD* palette = reinterpret_cast<const RGBQUAD*>(bytes + info->biSize);
    for (int n = 0; n < 16; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(RGB(palette[n].rgbRed, palette[n].rgbGreen, palette[n].rgbBlue), standard[n]);
    }
    // Rows are padded to whole 32-bit units: 160 * 4 = 640 bits, (640 + 31) / 32 = 20 units, times
    // 4 = 80 bytes.
    const size_t stride = (160 * 4 + 31) / 32 * 4;
    // With a 40-byte header this is 40 + 64 + 80 * 46 = 3784 bytes, so nothing may be missing or
    // left over.
    EXPECT_EQ(size, info->biSize + 16 * sizeof(RGBQUAD) + stride * 46);
}

// --- Keys ---------------------------------------------------------------------

using MainWindowKeys = MainWindowTest;

namespace {
constexpr LPARAM FirstPress = 0x00000001;
constexpr LPARAM RepeatedPress = 0x40000001;  // bit 30: the key was already down
}  // namespace

// Messages are sent straight to the window procedure, so each has been handled when SendMessageA
// returns and no loop is needed. The start is measured anew for each arrow.
TEST_F(MainWindowKeys, EachArrowMovesTheWindowOnePixelAndRepeatsMoveAgain) {
    struct Arrow {
        WPARAM key;
        int dx;
        int dy;
    };
    const Arrow arrows[] = {{VK_LEFT, -1, 0}, {VK_UP, 0, -1}, {VK_RIGHT, 1, 0}, {VK_DOWN, 0, 1}};
    for (const Arrow& arrow : arrows) {
        SCOPED_TRACE(arrow.key);
        const RECT before = Frame();
        EXPECT_EQ(SendMessageA(window, WM_KEYDOWN, arrow.key, FirstPress), 0);
        RECT after = Frame();
        EXPECT_EQ(after.left - before.left, arrow.dx);
        EXPECT_EQ(after.top - before.top, arrow.dy);
        EXPECT_EQ(after.right - after.left, before.right - before.left);
        EXPECT_EQ(after.bottom - after.top, before.bottom - before.top);

        EXPECT_EQ(SendMessageA(window, WM_KEYDOWN, arrow.key, RepeatedPress), 0);
        EXPECT_EQ(SendMessageA(window, WM_KEYDOWN, arrow.key, RepeatedPress), 0);
        after = Frame();
        // One first press and two repeats: for VK_LEFT 3 * -1, three pixels left of the start.
        EXPECT_EQ(after.left - before.left, 3 * arrow.dx);
        EXPECT_EQ(after.top - before.top, 3 * arrow.dy);
    }
    EXPECT_FALSE(ReachedDefault(window, WM_KEYDOWN));
}

TEST_F(MainWindowKeys, ArrowsMayTakeTheWindowOffTheScreen) {
    // SWP_NOSIZE makes Windows ignore the zero width and height, so only the position changes. One
    // step left and one up from 0, 0 must then give -1, -1, with no stop at the edge.
    SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    SendMessageA(window, WM_KEYDOWN, VK_LEFT, FirstPress);
    SendMessageA(window, WM_KEYDOWN, VK_UP, FirstPress);
    const RECT frame = Frame();
    EXPECT_EQ(frame.left, -1);
    EXPECT_EQ(frame.top, -1);
}

TEST_F(MainWindowKeys, OtherKeysAreSwallowedWithoutDefaultHandling) {
    const WPARAM keys[] = {VK_SPACE, 'A', '7', VK_RETURN, VK_ESCAPE, VK_TAB, VK_HOME, VK_END,
                           VK_PRIOR, VK_DELETE, VK_F1, VK_F10, VK_SHIFT, VK_MENU, VK_APPS};
    const RECT before = Frame();
    for (WPARAM key : keys) {
        SCOPED_TRACE(key);
        EXPECT_EQ(SendMessageA(window, WM_KEYDOWN, key, FirstPress), 0);
        EXPECT_EQ(SendMessageA(window, WM_KEYDOWN, key, RepeatedPress), 0);
    }
    const RECT after = Frame();
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    EXPECT_FALSE(ReachedDefault(window, WM_KEYDOWN));
    // No key in the list, Escape included, may close the window.
    EXPECT_TRUE(IsWindow(window));
}

// --- Commands and the end of the loop -----------------------------------------

using MainWindowCommands = MainWindowTest;

TEST_F(MainWindowCommands, UnknownCommandGetsTheDefaultHandling) {
    // The last value has 1 in its high word, as a command from an accelerator has, and a low word
    // one above CmdExit.
    const WPARAM unknown[] = {4242, 103, 106, MAKEWPARAM(CmdExit + 1, 1)};
    for (WPARAM command : unknown) {
        SCOPED_TRACE(command);
        SendMessageA(window, WM_COMMAND, command, 0);
        EXPECT_TRUE(ReachedDefault(window, WM_COMMAND, command));
        EXPECT_TRUE(IsWindow(window));
    }
}

TEST_F(MainWindowCommands, ExitAndCloseBoxDestroyTheWindowAndEndTheLoopWithZero) {
    HACCEL accelerators = LoadAcceleratorsA(instance, MAKEINTRESOURCEA(design::Accelerators));
    struct Ending {
        const char* name;
        // The lambdas below capture nothing, so they convert to this plain function pointer.
        void (*ask)(HWND);
    };
    // Each way posts its message instead of sending it, so the request waits in the queue until
    // the loop under test takes it out. SC_CLOSE reaches the window's destruction by way of
    // WM_CLOSE.
    const Ending endings[] = {
        {"menu File / Exit", [](HWND w) { PostMessageA(w, WM_COMMAND, MAKEWPARAM(CmdExit, 0), 0); }},
        {"posted by the worker", [](HWND w) { HostPostCommand(w, CmdExit); }},
        {"close box", [](HWND w) { PostMessageA(w, WM_SYSCOMMAND, SC_CLOSE, 0); }},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        // Each ending destroys its window, so every round needs a new one; the fixture's own
        // window is not used up.
        HWND target = CreateMainWindow(instance);
        ASSERT_NE(target, nullptr);
        ShowWindow(target, SW_SHOWNORMAL);
        ending.ask(target);
        EXPECT_EQ(RunMessageLoopWithin(accelerators, 5000), 0);
        EXPECT_FALSE(IsWindow(target));
    }
    DestroyAcceleratorTable(accelerators);
}

TEST_F(MainWindowCommands, LoopKeepsRunningUntilTheWindowIsGone) {
    HACCEL accelerators = LoadAcceleratorsA(instance, MAKEINTRESOURCEA(design::Accelerators));
    // Key-downs and an unknown command on the way do not end the loop.
    PostMessageA(window, WM_KEYDOWN, 'X', FirstPress);
    PostMessageA(window, WM_COMMAND, 4242, 0);
    PostMessageA(window, WM_KEYDOWN, VK_RIGHT, FirstPress);
    // Posted last: posted messages come out in the order they went in, so the loop has to get
    // through the three before it first. The checks after the loop rely on that.
    HostPostCommand(window, CmdExit);
    EXPECT_EQ(RunMessageLoopWithin(accelerators, 5000), 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(ReachedDefault(window, WM_COMMAND, 4242));
    EXPECT_FALSE(ReachedDefault(window, WM_KEYDOWN));
    DestroyAcceleratorTable(accelerators);
}
