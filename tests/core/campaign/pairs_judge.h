// The two-fault campaign's judge: what each pair is stated to end in before it
// runs, how its end is read, and the count of a played campaign into the table's
// rows, with every wrong pair reported with the command that replays it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "campaign_tally.h"
#include "pairs_plan.h"
#include "pairs_records.h"

namespace faults_pairs {

// From what the design promises: a pair never ends done while a device lacks the
// package, nor in a cycle that a fault struck, and a clean bench then finishes the
// unit; or, where a device took the new version while its cycle failed, every
// retry finds the unit up to date (finding 1).
faults_test::Outcome OutcomeOf(const End& e);

// The verdict stated for a pair before it runs.
faults_test::Expect Stated(const FirstInfo& first, const PairResult& pair);

// A replayed run's end, with what the operator saw of it.
void PrintEnd(const End& e, const std::string& seen, const char* what);

std::string UnitName(bool bridged);
std::string SecondName(const PairResult& r);
std::string ReplayCommand(bool bridged, uint32_t first, uint32_t second);

struct Totals {
    uint64_t pairs = 0, played = 0, shared_at_recovery = 0, shared_after_second = 0, mismatches = 0;
    uint64_t wrong = 0, store_bytes = 0;
};

// Counts a played plan into rows of the table, checks every pair's verdict and
// reports each wrong run (the first few in full) as a failure of the test.
void JudgePairs(const Plan& plan, const Shared& shared, std::vector<faults_test::Row>& rows, Totals& totals);

}  // namespace faults_pairs
