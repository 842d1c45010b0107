// The fault campaign's tally of outcomes per fault kind, its table for the
// reliability report, and the rows file each test process leaves behind.
#include "campaign_tally.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace faults_test {

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::DoneAtOnce: return "done at once";
    case Outcome::RetriedThenDone: return "retried, then done";
    case Outcome::CleanBenchDone: return "never done while the fault lasted, then done on a clean bench";
    case Outcome::RetriedUpToDate: return "updated, retries find it up to date";
    case Outcome::LookedSingle: return "done as a single device, the device behind never reached";
    default: return "WRONG";
    }
}

std::string Expect::Name() const {
    std::string name;
    for (int k = 0; k <= int(Outcome::Wrong); ++k)
        if (Allows(Outcome(k))) name += (name.empty() ? "" : " or ") + std::string(OutcomeName(Outcome(k)));
    return name;
}

std::vector<Row>& Tallies() {
    static std::vector<Row> rows;
    return rows;
}

namespace {

// The row of a kind, made in its section's place on first sight.
Row& RowOf(Section section, const std::string& kind) {
    auto& rows = Tallies();
    auto row = rows.begin();
    while (row != rows.end() && row->kind != kind) ++row;
    if (row != rows.end()) return *row;
    auto at = rows.begin();
    while (at != rows.end() && at->section <= section) ++at;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string source = test ? std::string(test->test_suite_name()) + "." + test->name() : "";
    return *rows.insert(at, Row{section, kind, Tally{}, source});
}

}  // namespace

void Count(Section section, const std::string& kind, Outcome outcome, Expect expected) {
    Tally& t = RowOf(section, kind).tally;
    ++t.runs;
    if (!expected.Allows(outcome)) outcome = Outcome::Wrong;
    switch (outcome) {
    case Outcome::DoneAtOnce: ++t.at_once; break;
    case Outcome::RetriedThenDone: ++t.retried; break;
    case Outcome::CleanBenchDone: ++t.clean_bench; break;
    case Outcome::RetriedUpToDate: ++t.up_to_date; break;
    case Outcome::LookedSingle: ++t.single; break;
    default: ++t.wrong; break;
    }
}

std::string ReportTable(const std::vector<Row>& rows) {
    std::ostringstream out;
    out << ReportBegin << "\n\n"
        << "| Fault kind | Runs | Done and verified at once | Failed cleanly, retried, then done and verified "
           "| Never done while the fault lasts, then done and verified on a clean bench "
           "| Failed cleanly, device updated, retries say up to date (finding 1, as designed) "
           "| Done as a single device: no bridge request got through, device behind not reached (as designed) "
           "| Ended otherwise than stated beforehand (wrong) |\n"
        << "|---|---:|---:|---:|---:|---:|---:|---:|\n";
    Tally total;
    for (const Row& row : rows) {
        out << "| " << row.kind;
        for (auto count : TallyCounts) {
            out << " | " << row.tally.*count;
            total.*count += row.tally.*count;
        }
        out << " |\n";
    }
    out << "| **all**";
    for (auto count : TallyCounts) out << " | **" << total.*count << "**";
    out << " |\n\n" << ReportEnd;
    return out.str();
}

namespace {

// Each test of the campaign runs in a process of its own under ctest, so each
// process leaves the rows it counted in a file of the folder named by
// TAMLIN_FAULT_ROWS_DIR; the page check (pages/reliability_page_test.cpp) puts them together
// once every test has run. One row a line: section, kind and the counts, by tabs.
class RowsWriter : public ::testing::Environment {
public:
    void TearDown() override {
        const char* dir = std::getenv("TAMLIN_FAULT_ROWS_DIR");
        if (dir == nullptr || *dir == '\0' || Tallies().empty()) return;
        const std::string path = std::string(dir) + "/" + Tallies().front().source + ".rows";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const Row& row : Tallies()) {
            out << int(row.section) << '\t' << row.kind << '\t' << row.source;
            for (auto count : TallyCounts) out << '\t' << row.tally.*count;
            out << '\n';
        }
    }
};

::testing::Environment* const TheRowsWriter = ::testing::AddGlobalTestEnvironment(new RowsWriter);

}  // namespace

}  // namespace faults_test
