// The exploration's player: takes one state at a cycle's start and plays every
// edge that leaves it.
//
// A state is the world, the program's process-wide state and the operator's at a
// cycle's start: the first D2XX call of the adapter's acquisition, with the log
// just cleared, after the cycle before closed the adapter. There the worker holds
// nothing but the process-wide state. States are told apart by their keys
// (states_key.h: what can change what follows), byte for byte, in the store of
// saved copies (copy_store.h), which is the visited set. With the plan's poison,
// every field the key drops is overwritten at every cycle's start.
//
// A process takes a state by playing, from a fresh world, the path of edges that
// first reached it (its record says how), and checks at every cycle's start on
// the way that it meets the very states of that path. From the state it forks a
// copy of itself at the cycle's start for each fault other than a cut, plays the
// clean cycle, and forks a copy at every frame it writes for each cut. Each copy
// plays its fault's cycle to the next cycle's start, judges it, and looks its
// state up: a state not seen before gets its record, for the next level. A cycle
// that ends the run (the worker returned after a done, or the bound on virtual
// time) ends there; the operator never settles.
#pragma once

#include <cstdint>
#include <vector>

#include "copy_store.h"
#include "pairs_player.h"
#include "states_records.h"

namespace fault_states {

// What a process takes: a state, by its path from the first one and the states
// along it (chain[k] is met after path's first k edges, the last being the state).
struct Taking {
    uint32_t node = 0;
    std::vector<Edge> path;
    std::vector<uint32_t> chain;
    bool every_edge = true;
};

// Takes the state in this process, which it ends.
[[noreturn]] void TakeState(const Plan& plan, Shared* shared, NodeRecord* nodes, faults_test::Store* store,
                            const Taking& taking, const faults_pairs::PlayerHooks& hooks);

// Plays a path by itself and prints each cycle and every judgement that fails;
// after the path, clean cycles until the run ends or the bound. Ends the process.
// shared holds the clean cycle's call counts (CountCleanCalls).
[[noreturn]] void ReplayPath(const Plan& plan, Shared* shared, const std::vector<Edge>& path,
                             const faults_pairs::PlayerHooks& hooks);

// The clean first cycle's count of each D2XX call, into shared; ends the process.
[[noreturn]] void CountCleanCalls(const Plan& plan, Shared* shared, const faults_pairs::PlayerHooks& hooks);

}  // namespace fault_states
