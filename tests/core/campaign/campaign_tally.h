// The fault campaign's outcomes: what a run may end in, what a case states
// beforehand, and the tally of outcomes per fault kind that the campaign writes
// into the reliability report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace faults_test {

enum class Outcome {
    DoneAtOnce,       // the first cycle ended done, every device verified
    RetriedThenDone,  // a cycle failed cleanly; a later one ended done, verified
    CleanBenchDone,   // never done while the fault lasted; the devices carried onto
                      // a clean bench were then done and verified there
    RetriedUpToDate,  // every device updated, but the failed cycle never heard so;
                      // every retry says "Device is up to date" (finding 1)
    LookedSingle,     // done reported for the device on the line, the device behind
                      // the bridge never reached: no bridge request got through
    Wrong,            // any other end: done with a wrong flash, done on the cycle
                      // that the fault struck, stuck
};

const char* OutcomeName(Outcome outcome);

// What a case must end with, stated before it runs, from what the design
// promises for its fault: one outcome, or a few when the design leaves open which
// (a noisy link may spoil the first cycle or not).
class Expect {
public:
    constexpr Expect(Outcome outcome) : bits_(Bit(outcome)) {}  // NOLINT: one outcome reads as its set
    constexpr Expect operator|(Expect other) const { return Expect(bits_ | other.bits_); }
    constexpr bool Allows(Outcome outcome) const { return (bits_ & Bit(outcome)) != 0; }
    std::string Name() const;

private:
    constexpr explicit Expect(uint32_t bits) : bits_(bits) {}
    static constexpr uint32_t Bit(Outcome outcome) { return 1u << uint32_t(outcome); }
    uint32_t bits_;
};

// Done and verified, whether the first cycle already was or a clean retry.
constexpr Expect DoneInTheEnd = Expect(Outcome::DoneAtOnce) | Outcome::RetriedThenDone;

struct Tally {
    uint32_t runs = 0, at_once = 0, retried = 0, clean_bench = 0, up_to_date = 0, single = 0, wrong = 0;
};

// A tally's counts in the order of the table's columns, and of a rows file.
constexpr uint32_t Tally::*const TallyCounts[] = {&Tally::runs,        &Tally::at_once,    &Tally::retried,
                                                  &Tally::clean_bench, &Tally::up_to_date, &Tally::single,
                                                  &Tally::wrong};

// The report's sections, in the order of the table.
enum class Section { Cuts, Bridge, Noise, Calls, Refusals, Soak };

struct Row {
    Section section;
    std::string kind;
    Tally tally;
    std::string source;  // the test that counted it
};

// The rows this process counted: by section, and within one in the order in
// which they were first counted.
std::vector<Row>& Tallies();

// Counts one run. A run that did not end as its case stated counts as ended
// wrong, whatever else it was.
void Count(Section section, const std::string& kind, Outcome outcome, Expect expected);

constexpr char ReportBegin[] = "<!-- fault table: written by the campaign, do not edit by hand -->";
constexpr char ReportEnd[] = "<!-- end of fault table -->";

std::string ReportTable(const std::vector<Row>& rows);

}  // namespace faults_test
