// The reliability page against the campaign: the fault table in
// docs/reliability.md must be the one that the campaign's tests counted in this
// run (the campaign is deterministic), and the table of the case that remains the
// one worked out from the noise kinds' rates, so that the page cannot go stale.
// Run by ctest after every other test of the campaign (a fixture of the faults
// label); with TAMLIN_RELIABILITY_REPORT naming the page, it writes the tables
// there instead.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "design_numbers.h"
#include "faults_fixture.h"
#include "faults_noise_kinds.h"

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
        if (fields.size() != 3 + std::size(TallyCounts)) continue;
        Row row{Section(std::stoi(fields[0])), fields[1], Tally{}, fields[2]};
        for (size_t k = 0; k < std::size(TallyCounts); ++k) row.tally.*TallyCounts[k] = uint32_t(std::stoul(fields[3 + k]));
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

// The page's block between begin and end must be the block given; with
// TAMLIN_RELIABILITY_REPORT naming a page, the block is written there instead.
void ShowsOnThePage(const char* begin_marker, const char* end_marker, const std::string& block,
                    const char* source) {
    const char* report = std::getenv("TAMLIN_RELIABILITY_REPORT");
    const bool writing = report != nullptr && *report != '\0';
    const std::string page_path =
        writing ? std::string(report) : std::string(TAMLIN_SOURCE_DIR) + "/docs/reliability.md";
    std::string page = ReadFile(page_path);
    const size_t begin = page.find(begin_marker);
    const size_t end = page.find(end_marker);
    ASSERT_NE(begin, std::string::npos) << page_path << " has no line " << begin_marker;
    ASSERT_NE(end, std::string::npos) << page_path << " has no line " << end_marker;
    const size_t length = end + std::string(end_marker).size() - begin;
    if (writing) {
        page.replace(begin, length, block);
        std::ofstream(page_path, std::ios::binary | std::ios::trunc) << page;
        std::printf("%s\n", block.c_str());
        return;
    }
    EXPECT_EQ(page.substr(begin, length), block)
        << "docs/reliability.md shows another table than " << source << "; rewrite it with\n"
           "  TAMLIN_RELIABILITY_REPORT=$PWD/docs/reliability.md ctest --test-dir build/native -L faults\n"
           "and update the page's text where the figures changed.";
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

    ShowsOnThePage(ReportBegin, ReportEnd, ReportTable(rows), "the campaign counted");
}

// The bridge request as the design has it: its frame towards the device, a
// 7-byte R2 reply (start, match, n = 2, 'R' '2', two check bytes) towards the
// program, and its attempts before the cycle takes the direct path.
constexpr uint32_t BridgeRequestBytes = design::RequestFrameBytes, BridgeReplyBytes = design::BridgeReplyBytes;
constexpr uint32_t BridgeAttempts = design::BridgeAttempts;
// Of the 256 values a random stray byte takes, two start a reply (0xAD, 0xAC).
constexpr int ByteValues = 256, ReplyStartValues = 2;

constexpr char RemainingBegin[] = "<!-- remaining case: worked out by the campaign, do not edit by hand -->";
constexpr char RemainingEnd[] = "<!-- end of remaining case -->";

double Rate(uint32_t ppm) { return ppm / 1e6; }

// With the given significant figures, as 0.0040 or 0.18 for two.
std::string Fixed(double x, int figures = 2) {
    if (x <= 0) return "0";
    const int decimals = std::max(0, figures - 1 - int(std::floor(std::log10(x))));
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, x);
    return text;
}

// Two significant figures, as 6.4e-8 (the exponent unpadded).
std::string Scientific(double x) {
    if (x <= 0) return "0";
    char text[32];
    std::snprintf(text, sizeof text, "%.1e", x);
    const std::string both(text);
    const size_t e = both.find('e');
    return both.substr(0, e) + "e" + std::to_string(std::stoi(both.substr(e + 1)));
}

// How often one stray byte starts a reply: each of the two start values is
// picked one time in StrayPicks, the other picks are any byte.
double StrayByteStartsAReply() {
    return double(ReplyStartValues) / StrayPicks +
           double(StrayPicks - ReplyStartValues) / StrayPicks * ReplyStartValues / ByteValues;
}

// How often a burst of stray bytes spoils an exchange: one of its 1 to
// StrayBurstMaxBytes bytes (each length as likely) starts a reply.
double StrayBurstSpoils() {
    double sum = 0;
    for (uint32_t length = 1; length <= StrayBurstMaxBytes; ++length)
        sum += 1 - std::pow(1 - StrayByteStartsAReply(), double(length));
    return sum / StrayBurstMaxBytes;
}

// The table of the case that remains: for each noise kind, how often one bridge
// request fails and how often all three attempts of a cycle do. An attempt fails
// when a byte of the request is damaged or dropped on its way to the device, a
// byte of the R2 on its way back, a burst of stray bytes spoils it, or the R2
// comes too late. A duplicated reply spoils only the first attempt: its copy
// comes within 30 ms of the identity reply before it, and before the second and
// third attempts there is only the break and 200 ms. The attempts are taken as
// independent of each other.
std::string RemainingCaseTable() {
    std::ostringstream out;
    out << RemainingBegin << "\n\n"
        << "| Noise kind | One attempt fails | Three in a row |\n"
        << "|---|---:|---:|\n";
    for (const NoiseKind& kind : Kinds) {
        const double to_device = (1 - Rate(kind.bit_to_device)) * (1 - Rate(kind.drop_to_device));
        const double to_program = (1 - Rate(kind.bit_to_program)) * (1 - Rate(kind.drop_to_program));
        const double any = 1 - std::pow(to_device, double(BridgeRequestBytes)) * std::pow(to_program, double(BridgeReplyBytes)) *
                                   (1 - Rate(kind.stray_before_reply) * StrayBurstSpoils()) *
                                   (1 - Rate(kind.late_reply));
        const double first = 1 - (1 - any) * (1 - Rate(kind.duplicate_reply));
        const double all = first * std::pow(any, double(BridgeAttempts - 1));
        out << "| " << kind.name;
        if (kind.stray_before_reply != 0) out << " (each byte 0xAC or 0xAD with " << Fixed(StrayByteStartsAReply(), 3) << ")";
        out << " | ";
        // For a duplicated reply the chance that the identity reply comes twice
        // bounds the first attempt's: the copy must also land on the request.
        if (kind.duplicate_reply == 0)
            out << Fixed(any);
        else if (any > 0)
            out << Fixed(any) << ", the first attempt at most " << Fixed(first);
        else
            out << "the first attempt only, at most " << Fixed(first);
        out << " | " << Scientific(all) << " |\n";
    }
    out << "\n" << RemainingEnd;
    return out.str();
}

TEST(ReliabilityPage, ShowsTheRemainingCaseAsTheNoiseRatesGiveIt) {
    ShowsOnThePage(RemainingBegin, RemainingEnd, RemainingCaseTable(), "the noise rates give");
}

}  // namespace
