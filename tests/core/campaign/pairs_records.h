// What the two-fault campaign's runs leave behind: how each pair ended, what is
// known of each first fault, and the counts the run's processes share.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "pairs_plan.h"

namespace faults_pairs {

// How a run ended, as its verdict needs it: all of it is decided by what the run
// met from its last saved copy on.
struct End {
    uint8_t returned = 0;              // the worker returned (after the last unit's No)
    uint8_t settled = 0;               // stopped: every retry said up to date
    uint8_t done_units = 0;            // "Update done o.k." cycles
    uint8_t done_unverified = 0;       // a done while a device of the unit lacked the package
    uint8_t done_in_struck_cycle = 0;  // a done in a cycle that a fault struck
    uint8_t unit_verified = 0;         // every device of the unit holds the package at the end
    bool operator==(const End& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};


// What is known of a pair once its run is over.
struct PairResult {
    enum : uint8_t { NotRun, NotACase, Judged, Died } state = NotRun;
    enum : uint8_t { Played, SharedAtRecovery, SharedAfterSecond } how = Played;
    Second kind = Second::Cut;
    Cut cut = Cut::PowerAsWritten;
    uint16_t frame = 0;       // the frame of a second cut, among the recovery cycle's frames
    uint8_t at = 0;           // the byte of a damaged reply, the call of a failing call
    uint8_t lost_r6 = 0;      // a cut in the reply to the closing frame of the device on the line
    uint8_t mismatch = 0;     // a shared outcome that the pair's own play did not give
    End end;
};

struct FirstInfo {
    enum : uint8_t { NotRun, NotACase, Recovered, WrongFirst } state = NotRun;
    Cut cut = Cut::PowerAsWritten;
    uint16_t frame = 0;  // among the first cycle's frames
    uint8_t lost_r6 = 0;
    uint8_t command = 0;  // the frame's command letter
    uint32_t seconds = 0;
};

struct Shared {
    std::atomic<uint32_t> running{0};  // copies of the first fault playing now
    std::atomic<uint64_t> pairs_done{0}, played{0}, shared_at_recovery{0}, shared_after_second{0};
    std::atomic<uint64_t> mismatches{0};
    uint32_t firsts = 0;  // frames of the first cycle
    uint32_t clean_calls[CallKinds] = {};  // each call's count over a clean cycle
    FirstInfo first[MaxFirsts];
    PairResult pair[MaxFirsts][MaxSeconds];
};

}  // namespace faults_pairs
