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
cd "$(dirname "$0")/.."
BUILD_ROOT=${TAMLIN_BUILD_ROOT:-build}
case $BUILD_ROOT in /*) ;; *) BUILD_ROOT=$PWD/$BUILD_ROOT ;; esac
cmake --preset native -B "$BUILD_ROOT/native" >/dev/null
cmake --build "$BUILD_ROOT/native" -j "$(nproc)" --target fault_tests
commit=$(git rev-parse --short=12 HEAD)
# A tree with changes to what the campaign runs is not the commit it names.
if ! git diff --quiet HEAD -- . ':(exclude)docs/reliability.md'; then commit="$commit with uncommitted changes"; fi
TAMLIN_COMMIT=$commit TAMLIN_RELIABILITY_REPORT=$PWD/docs/reliability.md \
  "$BUILD_ROOT/native/tests/core/fault_tests" --gtest_filter=FaultPairsFull.EveryPairEndsAsStated
