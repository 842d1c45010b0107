// The key of a state at a cycle's start in the exploration of every state: what
// can change what follows, and nothing else. And the poison that overwrites, at a
// cycle's start, every field the key drops, for the check that dropping them is
// safe: an exploration with the poison must find the same graph.
//
// The key holds the world (the adapter and the line, the message box's answers
// left, each device with its identity, whether its application is valid, its
// flash while it is live, its links, its refusal script, its power and, when
// powered, its bootloader's state; the live pending events with their times: see
// sim::AppendWorldState), the operator's state (Operator::AppendState), and of
// the program whether the adapter is open, the window, the catalogue and the log.
// It drops:
//  - the flash of a device whose application is not valid and that no session
//    has erased since its last reset (sim::FlashIsDead): the next session's erase
//    overwrites it before anything reads it. It would record which block a cut
//    fell on.
//  - the bound on virtual time: the exploration arms it afresh from now at every
//    cycle's start (it is a bound on one cycle), after the key is taken.
//  - the program's process-wide fields of DroppedProgramFields (states_key.cpp),
//    each written before it is read on every path from a cycle's start, or read
//    only for the spinner of the reconnect notice.
//  - the operator's count of cycles that said up to date: it never settles in
//    the exploration (Operator::NeverSettle), and the count decides nothing else.
//  - the scratch buffers of the detection and the drain (link/), which the key
//    could not read anyway: each read is scanned only below the count that the
//    same read just wrote. They are not poisoned either, being out of reach.
#pragma once

#include <cstddef>

#include "bench_operator.h"
#include "bench_units.h"

namespace fault_states {

// Where the key's parts end in it, to tell which of them make states many.
struct KeyParts {
    size_t clock_end = 0, world_end = 0, program_end = 0;
};

// Appends the key of the state now; false (the world not at rest: a device at
// work, an event pending that is neither the operator's nor a listen window's)
// when there is none, and the state is kept apart. The caller has cleared the
// bound on virtual time.
bool AppendKey(faults_test::Bytes& out, const faults_test::Operator& op, KeyParts& parts);

// Overwrites every field the key drops with hostile values: reply-start bytes in
// the link's buffers with wrong counts, a closing frame of the other model held
// back, another identity, a fault and an echo skip set, detection one answer
// short, the spinner moved on, every dead flash of the unit holding the
// package's application (what an updated device holds), and the operator's
// count of cycles that said up to date at one short of settling, were it to.
void PoisonDropped(const faults_test::Unit& unit, faults_test::Operator& op);

}  // namespace fault_states
