// The two-fault campaign's judge: the stated verdicts and the count of a played
// campaign.
#include "pairs_judge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace faults_pairs {

using faults_test::Expect;
using faults_test::Outcome;
using faults_test::Row;
using faults_test::Section;
using faults_test::Tally;

namespace {

constexpr size_t WrongRunsShown = 40;

// The table's row of a pair: a second cut has a row per pair of cut variants,
// every other second fault one per kind for all first faults.
std::string RowKind(bool bridged, const FirstInfo& first, const PairResult& pair) {
    if (pair.kind == Second::Cut)
        return "The " + UnitName(bridged) + ": " + CutName(first.cut) + ", then " + CutName(pair.cut) +
               ", at every frame of both cycles";
    return "The " + UnitName(bridged) + ": a cut at every frame of the first cycle, then " + SecondName(pair);
}

Tally& RowOf(std::vector<Row>& rows, const std::string& kind) {
    for (Row& row : rows)
        if (row.kind == kind) return row.tally;
    rows.push_back(Row{Section::Cuts, kind, Tally{}, ""});
    return rows.back().tally;
}

// A pair's outcome as counted: wrong unless it ended as stated and its shared
// outcome, where it was also played, was its own.
Outcome Counted(const FirstInfo& first, const PairResult& pair) {
    Outcome outcome = pair.state == PairResult::Judged ? OutcomeOf(pair.end) : Outcome::Wrong;
    if (pair.mismatch || !Stated(first, pair).Allows(outcome)) outcome = Outcome::Wrong;
    return outcome;
}

void Tell(const Plan& plan, uint32_t f, uint32_t s, const FirstInfo& first, const PairResult& pair) {
    ADD_FAILURE() << UnitName(plan.bridged) << ", first: " << CutName(first.cut) << " at frame " << first.frame
                  << " ('" << char(first.command) << "'), second: " << SecondName(pair) << " (frame " << pair.frame
                  << ", " << int(pair.at) << "): "
                  << (pair.state == PairResult::Died ? "the run's process died" : OutcomeName(OutcomeOf(pair.end)))
                  << (pair.mismatch ? ", and its shared outcome differs from its own" : "")
                  << "; stated: " << Stated(first, pair).Name() << "; replay: " << ReplayCommand(plan.bridged, f, s);
}

}  // namespace

Outcome OutcomeOf(const End& e) {
    if (e.done_unverified || e.done_in_struck_cycle) return Outcome::Wrong;
    if (e.returned) return e.done_units == 1 && e.unit_verified ? Outcome::RetriedThenDone : Outcome::Wrong;
    return e.settled && e.unit_verified ? Outcome::RetriedUpToDate : Outcome::Wrong;
}

// Failed cleanly, then done and verified; where a cut fell on the reply to the
// closing frame of the device on the line, that device took the new version
// unheard and every retry finds it up to date (finding 1); a noisy stretch may
// lose that reply too.
Expect Stated(const FirstInfo& first, const PairResult& pair) {
    if (first.lost_r6 || pair.lost_r6) return Outcome::RetriedUpToDate;
    const bool noise = pair.kind == Second::NoiseToDevice || pair.kind == Second::NoiseToProgram;
    return noise ? Expect(Outcome::RetriedThenDone) | Outcome::RetriedUpToDate : Expect(Outcome::RetriedThenDone);
}

void PrintEnd(const End& e, const std::string& seen, const char* what) {
    std::printf("%s: %s; %s; end: returned %d, settled %d, done %d, done unverified %d, done in a struck "
                "cycle %d, unit verified %d\n",
                what, OutcomeName(OutcomeOf(e)), seen.c_str(), e.returned, e.settled, e.done_units,
                e.done_unverified, e.done_in_struck_cycle, e.unit_verified);
}

std::string UnitName(bool bridged) { return bridged ? "bridged unit" : "device alone"; }

std::string SecondName(const PairResult& r) {
    switch (r.kind) {
    case Second::Cut: return CutName(r.cut);
    case Second::NoiseToDevice: return "bit errors towards the device at 5e-3 per byte for the recovery cycle";
    case Second::NoiseToProgram: return "bit errors towards the program at 5e-3 per byte for the recovery cycle";
    case Second::BridgeReplyLost: return "its first bridge reply lost";
    case Second::BridgeReplyDamaged: return "one bit of its first bridge reply damaged (each of its 7 bytes)";
    default:
        return "a D2XX call failing once (each of the " + std::to_string(int(sim::Call::Count_)) +
               ", at its first call of the recovery cycle and half a clean cycle's count into it)";
    }
}

std::string ReplayCommand(bool bridged, uint32_t first, uint32_t second) {
    std::ostringstream out;
    out << "TAMLIN_FAULT_PAIR=" << (bridged ? "bridged" : "alone") << ":" << first << ":" << second
        << " build/native/tests/core/fault_tests --gtest_filter=FaultPairsReplay.OnePair";
    return out.str();
}

void JudgePairs(const Plan& plan, const Shared& shared, std::vector<Row>& rows, Totals& totals) {
    size_t shown = 0;
    uint32_t firsts_run = 0;
    for (uint32_t f = 0; f < MaxFirsts; ++f) {
        const FirstInfo& first = shared.first[f];
        if (first.state == FirstInfo::NotRun || first.state == FirstInfo::NotACase) continue;
        ++firsts_run;
        if (first.state == FirstInfo::WrongFirst) {
            ++totals.wrong;
            ADD_FAILURE() << UnitName(plan.bridged) << ", first fault " << CutName(first.cut) << " at frame "
                          << first.frame << ": its own cycle did not end as a failed one; replay: "
                          << ReplayCommand(plan.bridged, f, 0);
            continue;
        }
        for (uint32_t s = 0; s < first.seconds && s < MaxSeconds; ++s) {
            const PairResult& pair = shared.pair[f][s];
            if (pair.state == PairResult::NotACase || pair.state == PairResult::NotRun) continue;
            Tally& t = RowOf(rows, RowKind(plan.bridged, first, pair));
            ++t.runs;
            ++totals.pairs;
            totals.played += pair.how == PairResult::Played;
            totals.shared_at_recovery += pair.how == PairResult::SharedAtRecovery;
            totals.shared_after_second += pair.how == PairResult::SharedAfterSecond;
            totals.mismatches += pair.mismatch;
            switch (Counted(first, pair)) {
            case Outcome::RetriedThenDone: ++t.retried; break;
            case Outcome::RetriedUpToDate: ++t.up_to_date; break;
            default:
                ++t.wrong;
                ++totals.wrong;
                if (shown++ < WrongRunsShown) Tell(plan, f, s, first, pair);
                break;
            }
        }
    }
    EXPECT_GT(firsts_run, 0u) << "no first fault was played";
}

}  // namespace faults_pairs
