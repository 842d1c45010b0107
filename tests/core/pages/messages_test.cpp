// The messages: the texts in the product's sources that it writes to the status
// log and into boxes, the tests' list of them (messages.h) and the message table
// of the technician's guide (docs/guide.md) agree, each way.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/messages.h"

namespace {

const std::filesystem::path SourceDir = TAMLIN_SOURCE_DIR;
const std::filesystem::path GuidePath = SourceDir / "docs" / "guide.md";
const char* const ProductFolders[] = {"adapter", "app", "host", "link", "update"};
constexpr char TableHead[] = "| Message | Meaning | What to do |";

using Found = std::set<std::pair<msg::Kind, std::string>>;

const char* KindName(msg::Kind kind) {
    switch (kind) {
    case msg::Kind::Line: return "status line";
    case msg::Kind::BoxText: return "box text";
    default: return "box caption";
    }
}

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A C++ string literal's characters with its escapes undone.
std::string Unescape(const std::string& literal) {
    std::string text;
    for (size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] != '\\' || i + 1 == literal.size()) {
            text += literal[i];
            continue;
        }
        const char c = literal[++i];
        text += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return text;
}

// The texts that the product's sources write as status lines and into boxes: the
// literals given to StatusAddLine and StatusSetLine, the patterns formatted into
// a status line's buffer (named line) or that buffer's start, the texts and
// captions given to a message box, and the pieces of a box's text buffer (named
// text).
Found ProductTexts() {
    const std::string lit = R"~("((?:[^"\\]|\\.)*)")~";
    const struct {
        std::regex pattern;
        msg::Kind kind;
    } rules[] = {
        {std::regex(R"(\bStatus(?:Add|Set)Line\(\s*)" + lit + R"(\s*\))"), msg::Kind::Line},
        {std::regex(R"(snprintf\(\s*line\s*,\s*sizeof line\s*,\s*)" + lit), msg::Kind::Line},
        {std::regex(R"(char line\[\w+\]\s*=\s*)" + lit), msg::Kind::Line},
        {std::regex(R"(char text\[\w+\]\s*=\s*)" + lit), msg::Kind::BoxText},
        {std::regex(R"(strcat\(\s*text\s*,\s*)" + lit + R"(\s*\))"), msg::Kind::BoxText},
    };
    const std::regex box(R"(\b(?:HostMessageBox|MessageBoxA)\(\s*\w+\s*,\s*(?:)" + lit + R"(|\w+)\s*,\s*)" + lit);
    Found found;
    for (const char* folder : ProductFolders) {
        for (const auto& file : std::filesystem::directory_iterator(SourceDir / folder)) {
            if (file.path().extension() != ".cpp") continue;
            const std::string source = ReadText(file.path());
            for (const auto& rule : rules) {
                for (std::sregex_iterator m(source.begin(), source.end(), rule.pattern), end; m != end; ++m) {
                    const std::string text = Unescape((*m)[1]);
                    if (!text.empty()) found.insert({rule.kind, text});
                }
            }
            for (std::sregex_iterator m(source.begin(), source.end(), box), end; m != end; ++m) {
                if ((*m)[1].matched) found.insert({msg::Kind::BoxText, Unescape((*m)[1])});
                found.insert({msg::Kind::BoxCaption, Unescape((*m)[2])});
            }
        }
    }
    return found;
}

// The guide's form of a text: each line break a space, no spaces around.
std::string GuideForm(const std::string& text) {
    std::string form;
    for (char c : text) {
        const char d = c == '\r' || c == '\n' ? ' ' : c;
        if (d == ' ' && (form.empty() || form.back() == ' ')) continue;
        form += d;
    }
    while (!form.empty() && form.back() == ' ') form.pop_back();
    return form;
}

std::string FormOf(const msg::Entry& e) { return e.example ? e.example : GuideForm(e.text); }

// A printf pattern as a regular expression of what it can show; a hex field also
// takes X, the guide's placeholder for any digit.
std::regex PatternRegex(const std::string& pattern) {
    std::string re;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '%') {
            size_t j = i + 1;
            while (j < pattern.size() && (std::isdigit(static_cast<unsigned char>(pattern[j])) || pattern[j] == '-')) ++j;
            const char conversion = j < pattern.size() ? pattern[j] : '%';
            if (conversion == '%') re += "%";
            else if (conversion == 'c') re += ".";
            else if (conversion == 's') re += ".+";
            else if (conversion == 'X') re += "[0-9A-FX]+";
            else re += " *-?[0-9]+";
            i = j;
        } else if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            re += '\\';
            re += c;
        } else {
            re += c;
        }
    }
    return std::regex(re);
}

// The message column of the guide's table, row by row.
std::vector<std::string> GuideMessages() {
    std::istringstream guide(ReadText(GuidePath));
    std::vector<std::string> cells;
    std::string line;
    bool in_table = false;
    while (std::getline(guide, line)) {
        if (line == TableHead) {
            in_table = true;
            std::getline(guide, line);  // the separator row
            continue;
        }
        if (!in_table) continue;
        if (line.rfind("| ", 0) != 0) break;
        const size_t end = line.find(" | ", 2);
        cells.push_back(line.substr(2, end == std::string::npos ? std::string::npos : end - 2));
    }
    return cells;
}

// A cell's box marker: (box "CAPTION"), or (box) alone.
const std::regex BoxMarker(R"~( ?\(box(?: "([^"]*)")?\))~");

TEST(Messages, TheListHoldsEveryTextTheProductWritesAndNoOther) {
    const Found product = ProductTexts();
    ASSERT_FALSE(product.empty()) << "no texts found in the product's sources";
    Found listed;
    for (const msg::Entry& e : msg::All) listed.insert({e.kind, e.text});
    for (const auto& text : product) {
        EXPECT_TRUE(listed.count(text)) << "the product writes the " << KindName(text.first) << " \""
                                        << GuideForm(text.second) << "\", which tests/core/messages.h lacks";
    }
    for (const auto& text : listed) {
        EXPECT_TRUE(product.count(text)) << "tests/core/messages.h lists the " << KindName(text.first) << " \""
                                         << GuideForm(text.second) << "\", which the product never writes";
    }
}

TEST(Messages, GuideHasARowForEachAndNamesNoOther) {
    const std::vector<std::string> cells = GuideMessages();
    ASSERT_FALSE(cells.empty()) << "docs/guide.md has no table headed " << TableHead;
    std::vector<bool> box_cell;
    std::set<std::string> captions;
    for (const std::string& cell : cells) {
        std::smatch m;
        box_cell.push_back(std::regex_search(cell, m, BoxMarker));
        if (box_cell.back() && m[1].matched) captions.insert(m[1]);
    }
    // Longer forms first, so that one inside another is taken whole.
    std::vector<const msg::Entry*> entries;
    for (const msg::Entry& e : msg::All) entries.push_back(&e);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const msg::Entry* a, const msg::Entry* b) { return FormOf(*a).size() > FormOf(*b).size(); });

    std::vector<std::string> rest(cells.size());
    for (size_t r = 0; r < cells.size(); ++r) rest[r] = std::regex_replace(cells[r], BoxMarker, " ");
    for (const msg::Entry* e : entries) {
        const std::string form = FormOf(*e);
        SCOPED_TRACE(form);
        if (e->kind == msg::Kind::BoxCaption) {
            EXPECT_TRUE(captions.count(form)) << "no row of the guide's table is a box captioned \"" << form << "\"";
            continue;
        }
        if (e->example != nullptr) {
            EXPECT_TRUE(std::regex_match(form, PatternRegex(GuideForm(e->shown ? e->shown : e->text))))
                << "the guide's example is not what the pattern shows";
        }
        bool has_row = false;
        for (size_t r = 0; r < cells.size(); ++r) {
            if (box_cell[r] != (e->kind == msg::Kind::BoxText)) continue;
            const size_t at = rest[r].find(form);
            if (at == std::string::npos) continue;
            rest[r].replace(at, form.size(), " ");
            has_row = true;
        }
        EXPECT_TRUE(has_row) << "the guide's message table has no " << (e->kind == msg::Kind::Line ? "row" : "box row")
                             << " for it";
    }
    // What is left of a row are the separators between its texts, and "..." for
    // the values in a box's text.
    const std::regex separators(R"(^(?:[ /,]|\.\.\.)*$)");
    for (size_t r = 0; r < cells.size(); ++r) {
        EXPECT_TRUE(std::regex_match(rest[r], separators))
            << "the guide's row \"" << cells[r] << "\" names a text the program never shows: \"" << rest[r] << "\"";
    }
}

// The technician's guide, from what to check before the first start to its
// advice, quotes the program's texts in its prose and pictures' captions ("Error
// USB adapter invalid", "Update done o.k.", "Reconnect device please.", "Update
// error" for the row of that name): a text reworded in the program and the table
// must not stay behind there. Tables are left to the test above. The other texts
// it quotes are Windows' own, which the technician meets before TAMLIN runs.
TEST(Messages, GuideProseQuotesOnlyTextsTheProgramShows) {
    const char* const WindowsTexts[] = {"System type", "Universal Serial Bus controllers", "Other devices",
                                        "Windows protected your PC", "Unknown publisher",
                                        "Publisher: Unknown publisher"};
    const std::string guide = ReadText(GuidePath);
    const size_t from = guide.find("\n## Before you start\n");
    ASSERT_NE(from, std::string::npos) << "docs/guide.md has no section \"Before you start\"";
    std::istringstream part(guide.substr(from));
    std::string prose, line;
    while (std::getline(part, line)) {
        if (line.rfind("|", 0) != 0) prose += GuideForm(line) + " ";
    }
    // A text is quoted whole, as its example when it carries a value, or by its
    // words up to a full stop ("Update error", "Reconnect device please.").
    std::set<std::string> forms(std::begin(WindowsTexts), std::end(WindowsTexts));
    std::vector<std::regex> patterns;
    for (const msg::Entry& e : msg::All) {
        const std::string form = FormOf(e);
        forms.insert(form);
        if (e.example != nullptr) patterns.push_back(PatternRegex(GuideForm(e.shown ? e.shown : e.text)));
        for (size_t dot = form.find('.'); dot != std::string::npos; dot = form.find('.', dot + 1)) {
            if (dot + 1 < form.size() && form[dot + 1] != ' ') continue;
            forms.insert(form.substr(0, dot));
            forms.insert(form.substr(0, dot + 1));
        }
    }
    const std::regex quoted("\"([^\"]*)\"");
    int quotes = 0;
    for (std::sregex_iterator m(prose.begin(), prose.end(), quoted), end; m != end; ++m, ++quotes) {
        const std::string text = GuideForm((*m)[1]);
        const bool shown = forms.count(text) > 0 ||
                           std::any_of(patterns.begin(), patterns.end(),
                                       [&text](const std::regex& p) { return std::regex_match(text, p); });
        EXPECT_TRUE(shown) << "the technician's guide quotes \"" << text
                           << "\", which is no text of tests/core/messages.h nor one of Windows' own";
    }
    EXPECT_GT(quotes, 0) << "no quoted text found from \"Before you start\" to the guide's end";
}

}  // namespace
