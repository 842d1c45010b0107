// The About dialog: its template, the package list it shows, how it opens and
// how it closes.
#include <iterator>
#include <string>
#include <vector>

#include "app/shell_win32.h"
#include "host/host.h"
#include "tests/core/design_numbers.h"
#include "update/update.h"
#include "tests/core/built_in_rows.h"
#include "tests/core/design_numbers.h"
#include "window_test_support.h"

namespace {

// --- Reading the dialog template back from the program's resources -----------

struct TemplateItem {
    // These fields stand in the order in which an extended template stores a control, and
    // ReadDialogTemplate takes them one after another in that order.
    DWORD help_id;
    DWORD ex_style;
    DWORD style;
    // Dialog units, not pixels: Windows scales them by the dialog's font when it builds the box.
    short x, y, cx, cy;
    DWORD id;
    std::string window_class;  // lower case; predefined classes by name
    std::string title;         // "#107" for a resource number
    // Number of bytes of creation data after the title; the reader steps over the data and keeps
    // only this count.
    WORD extra;
};

struct DialogTemplate {
    WORD version, signature;
    DWORD help_id, ex_style, style;
    short x, y, cx, cy;
    std::string menu, window_class, title;
    // This and the two lines below are filled only when style has DS_SETFONT; without it the
    // template stores no font at all.
    WORD point_size, weight;
    BYTE italic, charset;
    std::string typeface;
    std::vector<TemplateItem> items;
};

// A cursor over the packed bytes of a template, which it does not own. It knows no length, so the
// calls must follow the stored order exactly: one field of the wrong size shifts everything read
// after it.
class TemplateReader {
public:
    explicit TemplateReader(const BYTE* bytes) : start_(bytes), at_(bytes) {}
    template <typename T>
    T Take() {
        T value;
        // Copied bytewise because a DWORD may start at an address that is not a multiple of four,
        // where reading through a cast pointer would not be valid C++.
        memcpy(&value, at_, sizeof value);
        at_ += sizeof value;
        return value;
    }
    std::string Text() {
        std::string text;
        // The loop also takes the closing zero, so the cursor ends on the next field. Each UTF-16
        // unit is cut to its low byte, which is enough for plain ASCII texts.
        for (WCHAR c = Take<WCHAR>(); c != 0; c = Take<WCHAR>()) text += static_cast<char>(c);
        return text;
    }
    // A name or a number: 0 none, 0xFFFF then the number, or a text.
    std::string NameOrNumber() {
        WCHAR first;
        // Looks at the first word without moving on: if it turns out to be a character, Text must
        // still read it. The words FFFF 006B, for example, give "#107".
        memcpy(&first, at_, sizeof first);
        if (first == 0) {
            at_ += 2;
            return "";
        }
        if (first == 0xFFFF) {
            at_ += 2;
            return "#" + std::to_string(Take<WORD>());
        }
        return Text();
    }
    // Measured from the template's first byte: offset 70 moves on to 72, offset 72 stays.
    void AlignToDword() {
        while ((at_ - start_) % 4 != 0) ++at_;
    }
    void Skip(size_t n) { at_ += n; }

private:
    const BYTE* start_;
    const BYTE* at_;
};

// A control's class may be stored as a number or as a name in any case; both end up as one
// lower-case name, so the test can compare plain texts. Numbers not listed here keep their "#"
// form.
std::string ClassName(std::string name) {
    if (name == "#128") return "button";
    if (name == "#129") return "edit";
    if (name == "#130") return "static";
    if (name == "#131") return "listbox";
    // The inner cast matters: tolower is undefined for a negative char.
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return name;
}

// Returns false only if the resource is not found. Items are appended, so the caller passes a
// fresh DialogTemplate.
bool ReadDialogTemplate(HINSTANCE instance, int id, DialogTemplate* out) {
    HRSRC found = FindResourceA(instance, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(5));  // RT_DIALOG
    if (found == nullptr) return false;
    // Nothing needs freeing: the resource stays in memory as long as its module, and the texts are
    // copied out.
    TemplateReader read(static_cast<const BYTE*>(LockResource(LoadResource(instance, found))));
    DialogTemplate& d = *out;
    d.version = read.Take<WORD>();
    d.signature = read.Take<WORD>();
    d.help_id = read.Take<DWORD>();
    d.ex_style = read.Take<DWORD>();
    d.style = read.Take<DWORD>();
    const WORD count = read.Take<WORD>();
    d.x = read.Take<short>();
    d.y = read.Take<short>();
    d.cx = read.Take<short>();
    d.cy = read.Take<short>();
    d.menu = read.NameOrNumber();
    d.window_class = read.NameOrNumber();
    d.title = read.Text();
    // The font block exists only with this style bit. Reading it regardless would take the first
    // control's bytes for a font.
    if (d.style & DS_SETFONT) {
        d.point_size = read.Take<WORD>();
        d.weight = read.Take<WORD>();
        d.italic = read.Take<BYTE>();
        d.charset = read.Take<BYTE>();
        d.typeface = read.Text();
    }
    for (WORD n = 0; n < count; ++n) {
        // Each control starts on a DWORD boundary, while the texts before it may end on any even
        // offset.
        read.AlignToDword();
        TemplateItem item;
        item.help_id = read.Take<DWORD>();
        item.ex_style = read.Take<DWORD>();
        item.style = read.Take<DWORD>();
        item.x = read.Take<short>();
        item.y = read.Take<short>();
        item.cx = read.Take<short>();
        item.cy = read.Take<short>();
        item.id = read.Take<DWORD>();
        item.window_class = ClassName(read.NameOrNumber());
        item.title = read.NameOrNumber();
        item.extra = read.Take<WORD>();
        read.Skip(item.extra);
        d.items.push_back(item);
    }
    return true;
}

// --- A visit to the open dialog, made from a timer inside its modal loop ------

enum class CloseBy { EnterKey, EscapeKey, ClickOk, CloseBox };

// What the visit saw while the box was open; the tests judge it after the box has closed. The
// defaults make a visit that never happened fail the checks.
struct AboutVisit {
    bool seen = false;
    std::vector<std::string> rows;
    bool owner_disabled = false;
    bool focus_on_ok = false;
    bool icon_shown = false;
    bool survived_selection = false;
    std::vector<std::string> rows_after_selection;
};

// Rows come in the order the list shows them, so any sorting by the list box would be visible
// here.
std::vector<std::string> ListRows(HWND list) {
    std::vector<std::string> rows;
    const LRESULT count = SendMessageA(list, LB_GETCOUNT, 0, 0);
    for (LRESULT n = 0; n < count; ++n) {
        const LRESULT length = SendMessageA(list, LB_GETTEXTLEN, n, 0);
        // LB_GETTEXTLEN leaves out the closing null, but LB_GETTEXT writes it: "Zeta ver. 02.0A"
        // has 15 characters and needs 16, and the resize below drops the extra one.
        std::string row(static_cast<size_t>(length) + 1, '\0');
        SendMessageA(list, LB_GETTEXT, n, reinterpret_cast<LPARAM>(&row[0]));
        row.resize(static_cast<size_t>(length));
        rows.push_back(row);
    }
    return rows;
}

// Looks at the dialog once it is up, plays with its list, then closes it the
// way asked; returns true once it has asked for the close.
TimerStep VisitAbout(AboutVisit* visit, HWND owner, CloseBy close) {
    // Only the pointer is captured, so the AboutVisit must outlive the modal loop.
    return [visit, owner, close]() {
        HWND dialog = FindThreadWindow("#32770", "About TAMLIN");
        if (dialog == nullptr) return false;
        HWND list = GetDlgItem(dialog, AboutListId);
        HWND ok = GetDlgItem(dialog, IDOK);
        visit->seen = true;
        visit->rows = ListRows(list);
        visit->owner_disabled = owner != nullptr && !IsWindowEnabled(owner);
        visit->focus_on_ok = GetFocus() == ok;
        visit->icon_shown = SendDlgItemMessageA(dialog, AboutIconControlId, STM_GETICON, 0, 0) != 0;

        // Choosing a row, or double-clicking it, changes nothing.
        SendMessageA(list, LB_SETCURSEL, 1, 0);
        // LB_SETCURSEL sends the parent no notification, so both are sent by hand in the form the
        // list box uses: control id in the low word, code in the high word.
        SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(AboutListId, LBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
        SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(AboutListId, LBN_DBLCLK), reinterpret_cast<LPARAM>(list));
        // EndDialog does not destroy the box at once, so IsWindow alone could still be true after
        // a notification had closed it.
        visit->survived_selection = IsWindow(dialog) && IsWindowVisible(dialog);
        visit->rows_after_selection = ListRows(list);

        // Posted, not sent: the keys must pass through the modal loop, where the dialog manager
        // turns Enter and Esc into commands. A sent key would go straight to the button's window
        // procedure.
        switch (close) {
        case CloseBy::EnterKey: PostMessageA(ok, WM_KEYDOWN, VK_RETURN, 0x001C0001); break;
        case CloseBy::EscapeKey: PostMessageA(ok, WM_KEYDOWN, VK_ESCAPE, 0x00010001); break;
        case CloseBy::ClickOk: PostMessageA(ok, BM_CLICK, 0, 0); break;
        case CloseBy::CloseBox: PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); break;
        }
        return true;
    };
}

class AboutDialog : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        saved_ = FirmwareCatalogue;
    }
    void TearDown() override {
        // A test may have pointed the global at tables local to its body, which are gone by now;
        // the base class must not tear down with that pointer in place.
        FirmwareCatalogue = saved_;
        MainWindowTest::TearDown();
    }

    // Opens the dialog as the main window does, but keeps its result.
    INT_PTR OpenDirectly(AboutVisit* visit, CloseBy close) {
        // Neither IDOK, IDCANCEL nor a failure value of DialogBoxParam (0 or -1), so a box that
        // was never run cannot pass for a closed one.
        INT_PTR result = -7;
        DriveFromTimer(VisitAbout(visit, window, close), [&] {
            result = DialogBoxParamA(AppInstance, MAKEINTRESOURCEA(AboutDialogId), window, AboutDialogProc, 0);
        });
        return result;
    }

    // Opens the dialog by the command that the Help menu's item sends.
    void OpenByCommand(AboutVisit* visit) {
        // Read from the live menu, second submenu and first item, so a moved item shows up here.
        const UINT command = GetMenuItemID(GetSubMenu(GetMenu(window), 1), 0);
        // A failure leaves only this helper; the test then stops at its own check of visit.seen.
        ASSERT_EQ(command, design::CmdAbout);
        DriveFromTimer(VisitAbout(visit, window, CloseBy::EscapeKey),
                       [&] { EXPECT_EQ(SendMessageA(window, WM_COMMAND, command, 0), 0); });
    }

private:
    const FirmwareCatalogueTables* saved_ = nullptr;
};

// Every built-in package's row as the list shows it, in the catalogue's order.
// The built-in packages' order is also the one the list box would sort them in,
// so the order itself is held by RowsFollowTheCatalogueSlotsAndSkipEmptyOnes,
// whose catalogues the list box would sort otherwise.
std::vector<std::string> AboutRows() {
    std::vector<std::string> rows;
    for (const BuiltInRow& row : BuiltInRows()) rows.push_back(ShownName(row));
    return rows;
}
// Filled before main, and so before a test swaps FirmwareCatalogue.
const std::vector<std::string> BuiltInAboutRows = AboutRows();

}  // namespace

// Reads the stored resource without opening a window, so the values are those laid down in the
// template, not what Windows makes of them.
TEST_F(AboutDialog, TemplateHoldsTheBoxAsLaidOut) {
    DialogTemplate d;
    ASSERT_TRUE(ReadDialogTemplate(instance, design::AboutDialog, &d));
    // ReadDialogTemplate takes every template for an extended one without checking; if these two
    // fail, the values below mean nothing.
    EXPECT_EQ(d.version, 1);
    EXPECT_EQ(d.signature, 0xFFFF);  // an extended template
    EXPECT_EQ(d.help_id, 0u);
    EXPECT_EQ(d.ex_style, 0u);
    EXPECT_EQ(d.style, static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT |
                                          DS_FIXEDSYS));
    EXPECT_EQ(d.x, 0);
    EXPECT_EQ(d.y, 0);
    EXPECT_EQ(d.cx, 258);
    EXPECT_EQ(d.cy, 126);
    EXPECT_EQ(d.menu, "");
    EXPECT_EQ(d.window_class, "");
    EXPECT_EQ(d.title, "About TAMLIN");
    EXPECT_EQ(d.point_size, 8);
    EXPECT_EQ(d.weight, 0);  // normal
    EXPECT_EQ(d.italic, 0);
    EXPECT_EQ(d.charset, DEFAULT_CHARSET);
    EXPECT_EQ(d.typeface, "MS Shell Dlg");

    const DWORD shown = WS_CHILD | WS_VISIBLE;
    struct Expected {
        DWORD id;
        const char* window_class;
        const char* title;  // null: the text is ours to choose
        short x, y, cx, cy;
        DWORD style;
    };
    // Listed in template order, which is also the tab order. The id 0xFFFFFFFF is -1, the usual id
    // of a static control that nobody addresses.
    const Expected expected[] = {
        {design::AboutIconControl, "static", "#107", 14, 31, 21, 20, shown | SS_ICON},
        {0xFFFFFFFF, "static", "TAMLIN, Version 1.2", 42, 31, 75, 8, shown | SS_LEFT | SS_NOPREFIX | WS_GROUP},
        {0xFFFFFFFF, "static", nullptr, 42, 42, 77, 8, shown | SS_LEFT | WS_GROUP},
        {IDOK, "button", "OK", 34, 90, 50, 14, shown | BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP},
        {0xFFFFFFFF, "static", "Firmware update:", 122, 7, 89, 8, shown | SS_LEFT | WS_GROUP},
        {AboutListId, "listbox", "", 121, 18, 130, 100,
         shown | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_SORT | LBS_NOINTEGRALHEIGHT |
             LBS_DISABLENOSCROLL},
    };
    // Must stop the test on a mismatch, since the loop indexes expected by the number of items
    // read.
    ASSERT_EQ(d.items.size(), std::size(expected));
    for (size_t n = 0; n < d.items.size(); ++n) {
        SCOPED_TRACE("control " + std::to_string(n + 1));
        const TemplateItem& item = d.items[n];
        EXPECT_EQ(item.id, expected[n].id);
        EXPECT_EQ(item.window_class, expected[n].window_class);
        if (expected[n].title != nullptr) {
            EXPECT_EQ(item.title, expected[n].title);
        } else {
            EXPECT_FALSE(item.title.empty());
        }
        EXPECT_EQ(item.x, expected[n].x);
        EXPECT_EQ(item.y, expected[n].y);
        EXPECT_EQ(item.cx, expected[n].cx);
        EXPECT_EQ(item.cy, expected[n].cy);
        EXPECT_EQ(item.style, expected[n].style);
        EXPECT_EQ(item.ex_style, 0u);
        EXPECT_EQ(item.help_id, 0u);
        EXPECT_EQ(item.extra, 0);
    }
}

// Opened by the Help menu's command, twice: each time a modal box over the main
// window, the focus on OK, the icon shown, a row for every built-in package (the
// second time not twice as many), and choosing a row or double-clicking it
// changes nothing.
TEST_F(AboutDialog, MenuCommandOpensItModalWithEveryBuiltInPackageEachTime) {
    AboutVisit visits[2];
    for (AboutVisit& visit : visits) OpenByCommand(&visit);
    for (const AboutVisit& visit : visits) {
        SCOPED_TRACE(&visit == &visits[0] ? "first opening" : "second opening");
        ASSERT_TRUE(visit.seen);
        EXPECT_EQ(visit.rows, BuiltInAboutRows);
        EXPECT_TRUE(visit.owner_disabled) << "the main window stays usable behind a modal box";
        EXPECT_TRUE(visit.focus_on_ok);
        EXPECT_TRUE(visit.icon_shown);
        EXPECT_TRUE(visit.survived_selection);
        EXPECT_EQ(visit.rows_after_selection, BuiltInAboutRows);
    }
    EXPECT_TRUE(IsWindowEnabled(window));
    EXPECT_EQ(FindThreadWindow("#32770", "About TAMLIN"), nullptr);
}

TEST_F(AboutDialog, ClosesOnOkEnterEscapeAndTheCloseBox) {
    struct Case {
        const char* name;
        CloseBy close;
        INT_PTR result;
    };
    // Esc and the close box give IDCANCEL although the box has no Cancel button: the dialog
    // manager produces that command itself.
    const Case cases[] = {
        {"OK clicked", CloseBy::ClickOk, IDOK},
        {"Enter", CloseBy::EnterKey, IDOK},
        {"Esc", CloseBy::EscapeKey, IDCANCEL},
        {"close box", CloseBy::CloseBox, IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AboutVisit visit;
        EXPECT_EQ(OpenDirectly(&visit, c.close), c.result);
        EXPECT_TRUE(visit.seen);
        // A box left open would be found by the next case's visit in place of its own.
        EXPECT_EQ(FindThreadWindow("#32770", "About TAMLIN"), nullptr);
    }
}

TEST_F(AboutDialog, RowsFollowTheCatalogueSlotsAndSkipEmptyOnes) {
    // Versions are stored low byte first: 0A 02 is shown as "02.0A", and FF AB as "AB.FF".
    static const uint8_t v_020a[] = {0x0A, 0x02};
    static const uint8_t v_0001[] = {0x01, 0x00};
    static const uint8_t v_abff[] = {0xFF, 0xAB};
    static const uint8_t image[ImageHeaderSize] = {};
    struct Case {
        const char* name;
        FirmwareCatalogueTables tables;
        std::vector<std::string> rows;
    };
    // Each case gives names, versions and images by slot, with null in all three for an empty
    // slot. In the first, slot 0 is empty and Zeta precedes Alpha; adding rows with LB_ADDSTRING
    // would let LBS_SORT put Alpha first.
    const Case cases[] = {
        {"gap first, order kept although the list sorts",
         {{nullptr, "Zeta", "Alpha"}, {nullptr, v_020a, v_0001}, {nullptr, image, image}},
         {"Zeta ver. 02.0A", "Alpha ver. 00.01"}},
        {"gap in the middle, upper-case digits, major first",
         {{"Kilo", nullptr, "Echo"}, {v_abff, nullptr, v_020a}, {image, nullptr, image}},
         {"Kilo ver. AB.FF", "Echo ver. 02.0A"}},
        {"empty catalogue", {{nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be set before the box opens. The tables live as long as cases, and TearDown puts
        // the saved catalogue back.
        FirmwareCatalogue = &c.tables;
        AboutVisit visit;
        OpenDirectly(&visit, CloseBy::EscapeKey);
        EXPECT_TRUE(visit.seen);
        EXPECT_EQ(visit.rows, c.rows);
    }
}
