// What the exploration's processes leave in memory they share: a record per
// state (how it was first reached, where its clean cycle leads), a record per
// edge, the counts, and every judgement that failed, with the state and edge it
// failed on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "states_plan.h"

namespace fault_states {

constexpr uint32_t NoNode = 0xFFFFFFFF;
// Where a clean cycle ends when it ends no cycle's start: codes above every id.
constexpr uint32_t NotPlayed = 0xFFFFFFF0;   // the state was never taken
constexpr uint32_t EndsDone = 0xFFFFFFF1;    // done, every device verified, the worker returned
constexpr uint32_t EndsSettled = 0xFFFFFFF2; // (a replay) clean cycles came back to a state, every device verified
constexpr uint32_t EndsWrong = 0xFFFFFFF3;   // any other end (judged on its edge)
constexpr size_t MaxNodes = size_t(1) << 22;
constexpr size_t MaxEdges = size_t(1) << 25;
constexpr size_t MaxViolations = 4096;

struct NodeRecord {
    uint32_t parent = NoNode;  // the state it was first reached from
    Edge edge = 0;             // by this edge
    uint16_t depth = 0;        // fault cycles and clean cycles from the first state
    uint32_t clean_next = NotPlayed;
    uint16_t frames = 0;       // frames its clean cycle wrote: the places of its cuts
    uint8_t command = 0;       // the command letter of the frame its edge cut (0: no cut)
    // Reached from the first state by a power cut at a frame of the plan's
    // through_command, by any edge (the sample's second level).
    uint8_t through = 0;
    uint8_t every_edge = 0;    // every edge of it was played, not only the clean one
    uint8_t taken = 0;         // a process took it (the search takes the others)
    // Without a key (a device at work, or an event pending besides the
    // operator's and the listen windows'): a state of its own, never merged.
    uint8_t unsaved = 0;
    uint8_t verified = 0;          // every device of the unit held its package at the state
    uint8_t clean_up_to_date = 0;  // its clean cycle failed after "Device is up to date"
    // Of its key; for a state without one, of the state it was first reached
    // from and the edge. The same in every exploration that finds the same graph.
    uint64_t key_hash = 0;
    // Hashes of the key's parts, to tell which of them make states many.
    uint64_t world_hash = 0, clock_hash = 0, program_hash = 0, operator_hash = 0;
};

// An edge played: the state it left, where it ended (a state, or EndsDone or
// EndsWrong) and the judgements that failed on it, one bit per Verdict.
struct EdgeRecord {
    uint32_t from;
    uint32_t to;
    Edge edge;
    uint16_t verdicts;
};

enum class Verdict : uint8_t {
    DoneUnverified,    // "Update done o.k." while a device of the unit lacked its package
    DoneInCutCycle,    // "Update done o.k." in a cycle that a cut struck
    AtTimeBound,       // the cycle ran to the bound on virtual time
    WrongEnd,          // the worker returned without every device verified
    Unfinishable,      // clean cycles from the state neither finish the unit nor settle within the bound
    NotSaved,          // a state the store or the records had no room for
    ReplayDiverged,    // a replay of a state's path did not reach that state
    Died,              // the process of an edge died
};

struct Violation {
    uint32_t node;  // the state the edge left, or the state judged
    Edge edge;
    Verdict verdict;
};

struct Shared {
    std::atomic<uint32_t> nodes{0};
    std::atomic<uint64_t> edges{0};           // edges played whose fault struck (the clean ones too)
    std::atomic<uint64_t> edges_to_known{0};  // of them, to a state reached before
    std::atomic<uint64_t> ends_done{0};
    std::atomic<uint64_t> not_a_case{0};      // planned faults that never struck their cycle
    std::atomic<uint64_t> expanded{0};        // states whose edges were played
    std::atomic<uint32_t> violations{0};
    std::atomic<uint64_t> unsaved{0};         // states without a key, each kept apart
    std::atomic<uint32_t> clean_only{0};      // set when the time for every edge is up
    std::atomic<int> busy{0};                 // processes playing now, of those the plan's workers allow
    uint32_t clean_calls[faults_pairs::CallKinds] = {};  // each call's count over a clean first cycle
    uint32_t replay_end = NotPlayed;          // how a replay's run ended
    EdgeRecord* edge_log = nullptr;           // MaxEdges of them, in memory the processes share
    std::atomic<uint64_t> logged{0};
    Violation violation[MaxViolations];
};

}  // namespace fault_states
