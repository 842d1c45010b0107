// The two-fault campaign's player: a first fault at every frame of a unit's first
// cycle and a second one in the recovery cycle that follows (a cut at every frame
// of it, or noise, a bridge reply fault or a failing D2XX call), each pair judged
// against the outcome stated for it beforehand.
//
// How the set is played without replaying what pairs have in common. One process
// plays the unit's clean first cycle and, at every frame, forks a copy of itself
// in which the first fault strikes (the copy is the saved world, the program and
// the bench as they are then). That copy plays on to the start of the recovery
// cycle, where the worker holds nothing but the process-wide state; there it saves
// the world, the program's state and the operator's as bytes (every time taken
// from now on), and plays the recovery cycle cleanly, forking again at every frame
// for each second cut, and once at the start for each other second fault. A copy
// whose second fault has struck saves its state again at the start of the cycle
// after it, the first on the clean bench. Two saved copies that are identical
// byte for byte have one future: the pairs that reach a copy saved before take the
// outcome played from it (at the recovery cycle's start, every pair of the first
// fault; after the second fault, what the clean cycles that follow do). The saved
// copies live in memory shared by every process of the run, each chunk of 4096
// bytes once.
#pragma once

#include <functional>

#include "copy_store.h"
#include "pairs_plan.h"
#include "pairs_records.h"
#include "sim/sim.h"

namespace faults_pairs {

// What the fixture installs the run's faults through, and how it starts a fresh
// world and program.
struct PlayerHooks {
    std::function<void()> restart;
    std::function<void(sim::ByteFault)> on_byte;
    std::function<void(std::function<void(const sim::Bytes&)>)> on_write;
};

// Plays one campaign of a unit kind in this process, which it ends: the clean
// first cycle and every fault's copy, their results left in `shared`.
[[noreturn]] void RunPlayer(const Plan& plan, Shared* shared, faults_test::Store* store, Chosen chosen,
                            const PlayerHooks& hooks);

}  // namespace faults_pairs
