// The reliability page against the campaign: the fault table in
// docs/reliability.md must be the one that the campaign's tests counted in this
// run (the campaign is deterministic), so that the page cannot go stale. Run by
// ctest after every other test of the campaign (a fixture of the faults label);
// with TAMLIN_RELIABILITY_REPORT naming the page, it writes the table there
// instead.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "faults_fixture.h"

namespace {

using namespace faults_test;

// The rows that one test's process left, as RowsWriter wrote them.
std::vector<Row> ReadRows(const std::filesystem::path& file) {
    std::vector<Row> rows;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t')) fields.push_back(field);
        if (fields.size() != 10) continue;
        Row row{Section(std::stoi(fields[0])), fields[1], Tally{}, fields[2]};
        uint32_t* counts[] = {&row.tally.runs,       &row.tally.at_once, &row.tally.retried, &row.tally.clean_bench,
                              &row.tally.up_to_date, &row.tally.single,  &row.tally.wrong};
        for (size_t k = 0; k < 7; ++k) *counts[k] = uint32_t(std::stoul(fields[3 + k]));
        rows.push_back(row);
    }
    return rows;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(ReliabilityPage, ShowsTheTableThatTheCampaignCounted) {
    const char* dir = std::getenv("TAMLIN_FAULT_ROWS_DIR");
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "run through ctest -L faults, after the campaign";

    // Every file of the folder, each consumed: a test that no longer runs leaves
    // nothing behind for the next check.
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".rows") files.push_back(entry.path());
    std::vector<Row> rows;
    for (const auto& file : files) {
        for (const Row& row : ReadRows(file)) rows.push_back(row);
        std::filesystem::remove(file);
    }
    ASSERT_FALSE(rows.empty()) << "no rows in " << dir << ": the campaign's tests did not run first";
    // By section, then by the test that counted them, each test's own order kept.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.section != b.section ? a.section < b.section : a.source < b.source;
    });
    const std::string table = ReportTable(rows);

    const char* report = std::getenv("TAMLIN_RELIABILITY_REPORT");
    const std::string page_path = report != nullptr && *report != '\0'
                                      ? std::string(report)
                                      : std::string(TAMLIN_SOURCE_DIR) + "/docs/reliability.md";
    std::string page = ReadFile(page_path);
    const size_t begin = page.find(ReportBegin);
    const size_t end = page.find(ReportEnd);
    ASSERT_NE(begin, std::string::npos) << page_path << " has no fault table";
    ASSERT_NE(end, std::string::npos) << page_path << " has no end to its fault table";
    const size_t length = end + std::string(ReportEnd).size() - begin;
    if (report != nullptr && *report != '\0') {
        page.replace(begin, length, table);
        std::ofstream(page_path, std::ios::binary | std::ios::trunc) << page;
        std::printf("%s\n", table.c_str());
        return;
    }
    EXPECT_EQ(page.substr(begin, length), table)
        << "docs/reliability.md shows another table than the campaign counted; rewrite it with\n"
           "  TAMLIN_RELIABILITY_REPORT=$PWD/docs/reliability.md ctest --test-dir build/native -L faults\n"
           "and update the page's text where the figures changed.";
}

}  // namespace
