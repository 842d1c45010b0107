#!/usr/bin/env bash
# The whole two-fault campaign (tests/core/campaign/faults_pairs_test.cpp): every first
# fault at every frame of a unit's first cycle, every second one in its recovery
# cycle, on every core this process may use. Prints its progress, and writes its
# table into docs/reliability.md between the two-fault markers, with the commit,
# the time and the machine.
#
#   tools/fault_pairs.sh            # builds the native preset first
#   taskset -c 6-14 nice -n 5 tools/fault_pairs.sh
#
# TAMLIN_BUILD_ROOT (default: build) moves the build folder, as for scripts/test.
set -euo pipefail
source "$(dirname "$0")/lib/fault_campaign.sh"
TAMLIN_COMMIT=$COMMIT TAMLIN_RELIABILITY_REPORT=$PWD/docs/reliability.md \
  "$BUILD_ROOT/native/tests/core/fault_tests" --gtest_filter=FaultPairsFull.EveryPairEndsAsStated
