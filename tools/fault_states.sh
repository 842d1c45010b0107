#!/usr/bin/env bash
# Every state at a cycle's start that any sequence of single faults reaches
# (tests/core/campaign/faults_states_test.cpp), explored breadth first for a
# device alone and for a bridged unit, each once plainly and once with every
# field its key drops poisoned, the two graphs compared, on every core this
# process may use, until no new state appears or TAMLIN_FAULT_STATES_MINUTES
# (default 45, for all four explorations) are spent on the states that take
# every edge (a third of them for the device alone); the states left then take
# only their clean cycle. Prints its progress every 10 s, and writes its table
# into docs/reliability.md between the state exploration markers, with the
# commit, the time, the machine and its load.
#
#   tools/fault_states.sh            # builds the native preset first
#   TAMLIN_FAULT_STATES_MINUTES=20 taskset -c 6-14 nice -n 5 tools/fault_states.sh
#
# TAMLIN_BUILD_ROOT (default: build) moves the build folder, as for scripts/test.
set -euo pipefail
source "$(dirname "$0")/lib/fault_campaign.sh"
TAMLIN_COMMIT=$COMMIT TAMLIN_RELIABILITY_REPORT=$PWD/docs/reliability.md \
  "$BUILD_ROOT/native/tests/core/fault_tests" --gtest_filter=FaultStatesFull.EveryStateReachedEndsAsStated
