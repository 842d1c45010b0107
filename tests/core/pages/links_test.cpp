// The pages link to one another: every relative link of README.md and of the pages
// in docs/ finds its file, and its heading when it names one, and README links
// every page of docs/, so that a page moved or a heading reworded leaves no link
// pointing nowhere.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const fs::path SourceDir = TAMLIN_SOURCE_DIR;

// The pages, as paths from the top of the tree.
std::vector<std::string> Pages() {
    std::vector<std::string> pages = {"README.md"};
    for (const fs::directory_entry& e : fs::directory_iterator(SourceDir / "docs")) {
        if (e.path().extension() == ".md") pages.push_back("docs/" + e.path().filename().string());
    }
    std::sort(pages.begin() + 1, pages.end());
    return pages;
}

// A page's lines outside its fenced code blocks.
std::vector<std::string> ProseLines(const std::string& page) {
    std::ifstream in(SourceDir / page);
    std::vector<std::string> lines;
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0 || line.rfind("   ```", 0) == 0) {
            fenced = !fenced;
        } else if (!fenced) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The anchor of a heading as the Markdown renderers name it: lower case, every
// character but letters, digits, spaces, '-' and '_' left out, spaces made '-'.
std::string Anchor(const std::string& heading) {
    std::string anchor;
    for (char c : heading) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_') anchor += static_cast<char>(std::tolower(u));
        else if (c == ' ') anchor += '-';
    }
    return anchor;
}

std::set<std::string> Anchors(const std::string& page) {
    std::set<std::string> anchors;
    const std::regex heading("^#+ +(.*?) *$");
    for (const std::string& line : ProseLines(page)) {
        std::smatch m;
        if (std::regex_match(line, m, heading)) anchors.insert(Anchor(m[1]));
    }
    return anchors;
}

// The relative links of a page (pictures included), as written.
std::vector<std::string> Links(const std::string& page) {
    std::vector<std::string> links;
    const std::regex link(R"(\]\(([^)\s]+)\))");
    const std::regex scheme("^[a-zA-Z][a-zA-Z0-9+.-]*:");
    for (const std::string& line : ProseLines(page)) {
        for (std::sregex_iterator m(line.begin(), line.end(), link), end; m != end; ++m) {
            const std::string target = (*m)[1];
            if (!std::regex_search(target, scheme)) links.push_back(target);
        }
    }
    return links;
}

// A link's path from the top of the tree: "img/a.png" in docs/guide.md is
// "docs/img/a.png".
std::string Resolve(const std::string& page, const std::string& path) {
    return (fs::path(page).parent_path() / path).lexically_normal().generic_string();
}

TEST(Pages, EveryLinkFindsItsFileAndHeading) {
    int checked = 0;
    for (const std::string& page : Pages()) {
        for (const std::string& target : Links(page)) {
            SCOPED_TRACE(page + ": " + target);
            const size_t hash = target.find('#');
            const std::string path = target.substr(0, hash);
            const std::string file = path.empty() ? page : Resolve(page, path);
            ++checked;
            if (!fs::exists(SourceDir / file)) {
                ADD_FAILURE() << page << " links " << target << ", and there is no " << file;
                continue;
            }
            if (hash == std::string::npos || fs::path(file).extension() != ".md") continue;
            const std::string anchor = target.substr(hash + 1);
            EXPECT_TRUE(Anchors(file).count(anchor)) << page << " links " << target << ", and " << file
                                                     << " has no heading whose anchor is #" << anchor;
        }
    }
    EXPECT_GT(checked, 0) << "no relative link found in the pages";
}

TEST(Pages, ReadmeLinksEveryPageOfDocs) {
    std::set<std::string> linked;
    for (const std::string& target : Links("README.md")) {
        linked.insert(Resolve("README.md", target.substr(0, target.find('#'))));
    }
    const std::vector<std::string> pages = Pages();
    ASSERT_GT(pages.size(), 1u) << "no page in docs/";
    for (size_t n = 1; n < pages.size(); ++n) {
        EXPECT_TRUE(linked.count(pages[n])) << "README.md does not link " << pages[n];
    }
}

}  // namespace
