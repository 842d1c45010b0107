// The main window's paint: the logo at (300, 5), the log's rows below each other
// from the left edge, and no GDI object left behind.
#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>
#include <winternl.h>

#include "app/shell_win32.h"
#include "app/status_log.h"
#include "tests/core/design_numbers.h"
#include "window_test_support.h"
#include "tests/core/messages.h"

namespace {

constexpr int LogoWidthPx = 160;
constexpr int LogoHeightPx = 46;

// The GDI handle table that the system maps into every process and names in its
// environment block. A handle's low 16 bits are the index of its cell; a cell
// holds the object's kernel address, the owning process's id (Wine keeps 0 there
// for all of a process's objects), a count, the handle's upper 16 bits, the
// object's type (0 in a free cell), flags and a user address. The two addresses
// take 8 bytes each in a 64-bit process and 4 in a 32-bit one on Windows; Wine
// gives its 32-bit processes cells of 8-byte addresses too. Which cells this
// process sees is told by a brush made for the purpose: only in its true cell
// does it show its handle's upper bits and a type, and no type once deleted.
struct GdiHandleTable {
    const unsigned char* cells = nullptr;
    size_t address_bytes = 0;

    const unsigned char* Cell(size_t k) const { return cells + k * (2 * address_bytes + 8); }
    USHORT Word(size_t k, size_t at) const {
        USHORT value = 0;
        std::memcpy(&value, Cell(k) + address_bytes + at, sizeof value);
        return value;
    }
    USHORT ProcessId(size_t k) const { return Word(k, 0); }
    USHORT Unique(size_t k) const { return Word(k, 4); }
    UCHAR Type(size_t k) const { return Cell(k)[address_bytes + 6]; }

    // The live cells of this process: with its id, or with none.
    int Live() const {
        const USHORT self = static_cast<USHORT>(GetCurrentProcessId());
        int live = 0;
        for (size_t k = 0; k < GdiCells; ++k) {
            if (Type(k) != 0 && (ProcessId(k) == self || ProcessId(k) == 0)) ++live;
        }
        return live;
    }

    static constexpr size_t GdiCells = 0x10000;
};

GdiHandleTable ProcessGdiHandleTable() {
    // The environment block's GdiSharedHandleTable field.
    constexpr size_t Offset = sizeof(void*) == 8 ? 0xF8 : 0x94;
    PROCESS_BASIC_INFORMATION basic = {};
    if (NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 ||
        basic.PebBaseAddress == nullptr) {
        return {};
    }
    const char* block = reinterpret_cast<const char*>(basic.PebBaseAddress);
    const auto* cells = *reinterpret_cast<const unsigned char* const*>(block + Offset);
    if (cells == nullptr) return {};
    // The narrower first: a wider guess reads further into the table.
    const size_t widths[] = {sizeof(void*), 8};
    for (size_t width : widths) {
        GdiHandleTable table{cells, width};
        HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
        const size_t index = LOWORD(reinterpret_cast<UINT_PTR>(brush));
        const bool shown = table.Type(index) != 0 && table.Unique(index) == HIWORD(reinterpret_cast<UINT_PTR>(brush));
        DeleteObject(brush);
        if (shown && table.Type(index) == 0) return table;
    }
    return {};
}

class MainWindowPaint : public MainWindowTest {
protected:
    Pixels Repaint() {
        InvalidateRect(window, nullptr, TRUE);
        UpdateWindow(window);
        PumpMessages(20);
        return CaptureClient(window);
    }

    Pixels Logo() {
        HBITMAP logo = LoadBitmapA(instance, MAKEINTRESOURCEA(design::LogoBitmap));
        Pixels pixels = BitmapPixels(logo);
        DeleteObject(logo);
        return pixels;
    }

    // Counts the pixels of the rectangle that differ from the expected ones.
    static int Mismatches(const Pixels& shown, int left, int top, const Pixels& expected, int width,
                          int height) {
        int wrong = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                if (!SameColour(shown.At(left + x, top + y), expected.At(x, y))) ++wrong;
            }
        }
        return wrong;
    }

    int TextHeight() {
        HDC device = GetDC(window);
        TEXTMETRICA metrics = {};
        GetTextMetricsA(device, &metrics);
        ReleaseDC(window, device);
        return metrics.tmHeight;
    }

    static bool InLogo(int x, int y) {
        return x >= 300 && x < 300 + LogoWidthPx && y >= 5 && y < 5 + LogoHeightPx;
    }

    // Pixels of the client area outside the logo that are not the window colour.
    static int StrayPixels(const Pixels& shown, int top, int bottom) {
        int stray = 0;
        for (int y = top; y < bottom && y < shown.height; ++y) {
            for (int x = 0; x < shown.width; ++x) {
                if (!InLogo(x, y) && !SameColour(shown.At(x, y), WindowColour())) ++stray;
            }
        }
        return stray;
    }

    // Checks row `slot` of the log against the text drawn alone with a fresh DC's
    // defaults, over the band of the row left of the logo.
    void ExpectRow(const Pixels& shown, int slot, const char* text) {
        SCOPED_TRACE("row " + std::to_string(slot) + ": \"" + text + "\"");
        const int top = 10 + 18 * slot;
        const int width = 300 - 5;
        ASSERT_LE(top + 18, shown.height) << "the row does not fit the client area";
        const Pixels expected = ReferenceText(window, text, width, 18);
        EXPECT_EQ(Mismatches(shown, 5, top, expected, width, 18), 0);
        for (int y = top; y < top + 18; ++y) {
            for (int x = 0; x < 5; ++x) EXPECT_TRUE(SameColour(shown.At(x, y), WindowColour()));
        }
    }
};

}  // namespace

TEST_F(MainWindowPaint, LogoLiesUnscaledAtItsPlaceOnAnEmptyWindow) {
    const Pixels shown = Repaint();
    ASSERT_GE(shown.width, 300 + LogoWidthPx);
    ASSERT_GE(shown.height, 5 + LogoHeightPx + 1);
    const Pixels logo = Logo();
    ASSERT_EQ(logo.width, LogoWidthPx);
    ASSERT_EQ(logo.height, LogoHeightPx);
    EXPECT_EQ(Mismatches(shown, 300, 5, logo, LogoWidthPx, LogoHeightPx), 0);
    // The copy rectangle is larger than the logo, but nothing else is drawn.
    EXPECT_EQ(StrayPixels(shown, 0, shown.height), 0);
}

TEST_F(MainWindowPaint, LogoAndRowsKeepTheirPlacesWhenTheWindowIsResized) {
    StatusAddLine(msg::AdapterOk);
    const SIZE sizes[] = {{700, 400}, {620, 300}, {500, 250}};
    for (const SIZE& size : sizes) {
        SCOPED_TRACE(std::to_string(size.cx) + " x " + std::to_string(size.cy));
        SetWindowPos(window, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
        // No explicit repaint: the class redraws the whole window on a new size.
        UpdateWindow(window);
        PumpMessages(20);
        const Pixels shown = CaptureClient(window);
        EXPECT_EQ(Mismatches(shown, 300, 5, Logo(), LogoWidthPx, LogoHeightPx), 0);
        ExpectRow(shown, 0, msg::AdapterOk);
        EXPECT_EQ(StrayPixels(shown, 10 + 18, shown.height), 0);
    }
}

TEST_F(MainWindowPaint, RowsAreDrawnAtTheirSlotsAndEmptySlotsStayBlank) {
    StatusAddLine(msg::AdapterOk);
    StatusAddLine("");
    StatusAddLine(msg::Searching);
    StatusSetLine("Reconnect device please. /");
    const Pixels shown = Repaint();
    ExpectRow(shown, 0, msg::AdapterOk);
    ExpectRow(shown, 1, "");
    ExpectRow(shown, 2, msg::Searching);
    ExpectRow(shown, 3, "Reconnect device please. /");
    EXPECT_EQ(StrayPixels(shown, 10 + 18 * 4, shown.height), 0);
}

TEST_F(MainWindowPaint, FullLogShowsTheTenNewestLinesAndControlCharactersAsTheyAre) {
    // A client area that holds all ten rows, whatever size the window starts at:
    // each row is checked, and one that does not fit fails.
    RECT outer = {0, 0, 300 + LogoWidthPx + 20, 10 + 18 * 10 + 20};
    AdjustWindowRectEx(&outer, static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE)), TRUE,
                       static_cast<DWORD>(GetWindowLongA(window, GWL_EXSTYLE)));
    SetWindowPos(window, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top, SWP_NOMOVE | SWP_NOZORDER);
    for (int n = 0; n <= 10; ++n) StatusAddLine(("Line " + std::to_string(n)).c_str());
    StatusSetLine(msg::CharsFailed);
    const Pixels shown = Repaint();
    for (int slot = 0; slot < 9; ++slot) ExpectRow(shown, slot, ("Line " + std::to_string(slot + 1)).c_str());
    ExpectRow(shown, 9, msg::CharsFailed);

    // What a technician is told of these lines: before their words stand two
    // small marks (the line break, each character drawn as the font draws one it
    // has no letter for) and a space. Each mark's cell is inked, the space's not.
    HDC device = GetDC(window);
    int ends[3] = {};
    for (int n = 1; n <= 3; ++n) {
        SIZE extent = {};
        GetTextExtentPoint32A(device, msg::CharsFailed, n, &extent);
        ends[n - 1] = 5 + extent.cx;
    }
    ReleaseDC(window, device);
    ASSERT_GT(ends[2], ends[1]) << "the space takes no columns";
    const int top = 10 + 18 * 9;
    const auto inked = [&](int from, int to) {
        int count = 0;
        for (int x = from; x < to; ++x) {
            for (int y = top; y < top + 18; ++y) count += SameColour(shown.At(x, y), WindowColour()) ? 0 : 1;
        }
        return count;
    };
    EXPECT_GT(inked(5, ends[0]), 0) << "the first mark (columns 5 to " << ends[0] << ")";
    EXPECT_GT(inked(ends[0], ends[1]), 0) << "the second mark (columns " << ends[0] << " to " << ends[1] << ")";
    EXPECT_EQ(inked(ends[1], ends[2]), 0) << "the space (columns " << ends[1] << " to " << ends[2] << ")";
}

TEST_F(MainWindowPaint, LongRowIsDrawnOverTheLogo) {
    const std::string text(120, 'W');
    StatusAddLine(text.c_str());
    const Pixels shown = Repaint();
    // The whole text cell, background included, as drawn alone: the row comes
    // after the logo, so the logo does not show through it.
    const int width = shown.width - 5;
    const int height = TextHeight();
    const Pixels expected = ReferenceText(window, text.c_str(), width, height);
    EXPECT_EQ(Mismatches(shown, 5, 10, expected, width, height), 0);
    // Below the text cell the logo is whole again.
    const Pixels logo = Logo();
    const int below = 10 + height;
    ASSERT_LT(below, 5 + LogoHeightPx);
    Pixels rest = logo;
    rest.rgb.erase(rest.rgb.begin(), rest.rgb.begin() + static_cast<size_t>(below - 5) * logo.width);
    rest.height = 5 + LogoHeightPx - below;
    EXPECT_EQ(Mismatches(shown, 300, below, rest, LogoWidthPx, rest.height), 0);
}

// The objects a paint makes through its drawing calls (the logo, the memory DC)
// are gone again when the paint returns, every time.
TEST_F(MainWindowPaint, ThousandPaintsFreeEveryObjectTheyMake) {
    StatusAddLine(msg::AdapterOk);
    Repaint();
    LiveGdiObjects.clear();
    const size_t made_before = GdiObjectsMade;
    int paints_leaving_objects = 0;
    for (int n = 0; n < 1000; ++n) {
        InvalidateRect(window, nullptr, TRUE);
        UpdateWindow(window);
        if (!LiveGdiObjects.empty()) ++paints_leaving_objects;
    }
    // Each paint draws the logo from a memory DC: a record that saw none of
    // them would pass whatever the paints left behind.
    ASSERT_GE(GdiObjectsMade - made_before, 1000u) << "the paints' calls were not recorded";
    EXPECT_EQ(paints_leaving_objects, 0);
    EXPECT_TRUE(LiveGdiObjects.empty()) << LiveGdiObjects.size() << " objects of the paints are still alive";
}

// Every GDI object of the process, whoever made it and by whichever call, as the
// system's handle table shows it: after each paint it holds as many live handles
// as before, and where the system also counts GDI objects (Windows; Wine gives 0)
// that count is unchanged too. This is what the record of the paints' own calls
// above cannot see: an object made by a call it does not replace (a brush, a
// font, a region, a DC of the window's), which the test shows last.
TEST_F(MainWindowPaint, ThousandPaintsLeaveTheProcessGdiHandleTableAsTheyFoundIt) {
    StatusAddLine(msg::AdapterOk);
    Repaint();  // the system's own objects of a window's first paint
    const GdiHandleTable table = ProcessGdiHandleTable();
    if (table.cells == nullptr) {
        GTEST_SKIP() << "this system shows no GDI handle table in the process environment block, or none "
                        "whose cells show a brush made for the purpose; "
                        "ThousandPaintsFreeEveryObjectTheyMake checks the paints' own objects";
    }
    std::printf("the GDI handle table's cells: %u bytes\n", static_cast<unsigned>(2 * table.address_bytes + 8));
    const int before = table.Live();
    ASSERT_GT(before, 0) << "the table shows none of the window's objects: it is not read right";
    const DWORD counted_before = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    int paints_leaving_handles = 0;
    for (int n = 0; n < 1000; ++n) {
        InvalidateRect(window, nullptr, TRUE);
        UpdateWindow(window);
        if (table.Live() != before) ++paints_leaving_handles;
    }
    EXPECT_EQ(paints_leaving_handles, 0);
    EXPECT_EQ(table.Live(), before);
    EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), counted_before);
    // A brush, which the record does not see made, is one live handle more here.
    LiveGdiObjects.clear();
    HBRUSH brush = CreateSolidBrush(RGB(4, 5, 6));
    EXPECT_EQ(table.Live(), before + 1) << "the table does not show an object made outside the recorded calls";
    EXPECT_TRUE(LiveGdiObjects.empty()) << "the record saw the brush: this test would show nothing beyond it";
    DeleteObject(brush);
    EXPECT_EQ(table.Live(), before);
}
