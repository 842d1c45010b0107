// The main window's paint: the logo at (300, 5), the log's rows below each other
// from the left edge, and no GDI object left behind.
#include <string>

#include "app/shell_win32.h"
#include "app/status_log.h"
#include "tests/core/design_numbers.h"
#include "window_test_support.h"
#include "tests/core/messages.h"

namespace {

constexpr int LogoWidthPx = 160;
constexpr int LogoHeightPx = 46;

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
    for (int n = 0; n <= 10; ++n) StatusAddLine(("Line " + std::to_string(n)).c_str());
    StatusSetLine(msg::CharsFailed);
    const Pixels shown = Repaint();
    for (int slot = 0; slot < 9; ++slot) {
        if (10 + 18 * slot + 18 > shown.height) break;
        ExpectRow(shown, slot, ("Line " + std::to_string(slot + 1)).c_str());
    }
    if (10 + 18 * 9 + 18 <= shown.height) ExpectRow(shown, 9, msg::CharsFailed);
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

TEST_F(MainWindowPaint, ThousandPaintsFreeEveryObjectTheyMake) {
    StatusAddLine(msg::AdapterOk);
    Repaint();
    LiveGdiObjects.clear();
    for (int n = 0; n < 1000; ++n) {
        InvalidateRect(window, nullptr, TRUE);
        UpdateWindow(window);
    }
    EXPECT_TRUE(LiveGdiObjects.empty()) << LiveGdiObjects.size() << " objects of the paints are still alive";
}

TEST_F(MainWindowPaint, ThousandPaintsLeaveTheProcessGdiCountAlone) {
    StatusAddLine(msg::AdapterOk);
    Repaint();
    const DWORD before = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    if (before == 0) {
        GTEST_SKIP() << "this system does not count GDI objects (GetGuiResources gives 0); "
                        "ThousandPaintsFreeEveryObjectTheyMake checks the paints' own objects";
    }
    for (int n = 0; n < 1000; ++n) {
        InvalidateRect(window, nullptr, TRUE);
        UpdateWindow(window);
    }
    EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), before);
}
