#!/usr/bin/env bash
# Measures the real TAMLIN.exe under Wine with the stand-in FTD2XX.dll on the real
# clock, in the bridged scenario (a NorvikAlpha with a NorvikBravo behind it):
# the wall time of the update against the link's bound of the same span, and the
# program's CPU time while it programs against that of floor.exe
# (bench/wine/rhythm_floor.cpp), which does the design's own work in the same
# update (the same traffic through the same stand-in, the same log writes, the
# same paint with the logo loaded and released each time) and nothing else.
# Writes the figures into the "wine figures" block of docs/performance.md
# (bench/wine_measure.py).
#
#   bench/wine_measure.sh [RUNS]          the measurement: RUNS runs of the program
#                                         (default 5) between RUNS + 1 of the floor,
#                                         alternating, floor first and last
#   bench/wine_measure.sh --help          this text
#   bench/wine_measure.sh --attribution   what the waiting rhythm alone costs on
#                                         this host: 10 s of 1 ms sleeps natively,
#                                         then under Wine with 0, 1 and 6 calls of
#                                         the stand-in per pass (bench/wine/poll_cost.cpp)
#
# How it measures:
# - Both programs are started and watched by the end-to-end driver with the same
#   steps (start, wait for "Update another device?", No, wait for the exit), each
#   in a Wine desktop of its own, in one Xvfb and one Wine prefix.
# - The Wine programs (explorer's desktop, the driver, TAMLIN.exe or floor.exe)
#   and the prefix's wineserver run pinned to the cores TAMLIN_BENCH_CORES
#   (taskset list, default 4,5), the same for the program and the floor; keep
#   those cores free of other work. The builds, Xvfb and the sampler run on the
#   cores that this script was started on: start it with taskset on others, e.g.
#   taskset -c 6-14 bench/wine_measure.sh
# - The sampler reads each thread's CPU time (/proc/PID/task/*/schedstat) every
#   20 ms. A window is one device's programming, from its first block to its last,
#   as the stand-in's report shows them; the stand-in writes its report only at
#   such milestones and at the end (TAMLIN_SIM_REPORT_EVERY_MS=0), and counts the
#   time spent inside its own exports, which the figures take out.
# - Each window's ratio is the program's share of one core without the stand-in
#   over the floor's (the mean of the floor runs before and after, same window).
#   The page gives the median of the window ratios with their quartiles and range,
#   the figures with the stand-in left in, the load average at each run, what the
#   GUI thread and the worker add in points of a core, and the paint's cost: the
#   GUI thread's CPU time per repaint (one per percent, as the design asks) and
#   the repaints a second.
#
# Builds the native preset (for update_bench, which gives the bound) and the
# windows preset (TAMLIN.exe, the stand-in, the e2e driver, floor.exe and
# poll_cost.exe), in the presets' folders under TAMLIN_BUILD_ROOT (default build)
# unless TAMLIN_BENCH_NATIVE and TAMLIN_BENCH_WINDOWS name others. Runs headless
# on a virtual display of its own, in a Wine prefix of its own (bench-wineprefix
# in the windows folder) with the stand-in in its system32. Exit code 0 when the
# targets are met (wall-time ratio <= 1.10, median CPU ratio to the floor with the
# stand-in counted apart <= 1.10), 1 when one is missed, 2 when a run did not
# complete.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
ATTRIBUTION=
RUNS=5
case ${1:-} in
  -h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
  --attribution) ATTRIBUTION=1 ;;
  '') ;;
  *) RUNS=$1 ;;
esac
CORES=${TAMLIN_BENCH_CORES:-4,5}

BUILD_ROOT=${TAMLIN_BUILD_ROOT:-build}
case $BUILD_ROOT in /*) ;; *) BUILD_ROOT=$ROOT/$BUILD_ROOT ;; esac
NATIVE=${TAMLIN_BENCH_NATIVE:-$BUILD_ROOT/native}
WINDOWS=${TAMLIN_BENCH_WINDOWS:-$BUILD_ROOT/windows}
case $NATIVE in /*) ;; *) NATIVE=$ROOT/$NATIVE ;; esac
case $WINDOWS in /*) ;; *) WINDOWS=$ROOT/$WINDOWS ;; esac
WORK=$WINDOWS/bench-wine
PREFIX=$WINDOWS/bench-wineprefix

source scripts/lib/wine.sh
say() { printf '\n=== %s\n' "$*"; }

# Built first; the rest runs on a virtual display of its own, in a Wine prefix of
# its own (bench-wineprefix) with the stand-in in its system32.
if [[ -z ${TAMLIN_BENCH_ON_DISPLAY:-} ]]; then
  say "building update_bench ($NATIVE), TAMLIN.exe with the stand-in and the measuring programs ($WINDOWS)"
  cmake --preset native -B "$NATIVE" >/dev/null
  cmake --build "$NATIVE" -j "$(nproc)" --target update_bench
  cmake --preset windows -B "$WINDOWS" >/dev/null
  cmake --build "$WINDOWS" -j "$(nproc)" --target TAMLIN tamlin_standin tamlin_driver rhythm_floor poll_cost
  BOUND_MS=$("$NATIVE/bench/update_bench" --span | awk '$1 == "span_bound_ms" { print $2 }')
  [[ -n $BOUND_MS ]] || { echo "update_bench --span gave no bound" >&2; exit 2; }
  TAMLIN_BENCH_ON_DISPLAY=1 BOUND_MS=$BOUND_MS with_display --virtual "$ROOT/bench/wine_measure.sh" "$@"
  exit
fi
mkdir -p "$WORK"
# The prefix's server is started anew, on the measuring cores: one left from an
# earlier run would serve unpinned.
stop_prefix "$PREFIX"
taskset -c "$CORES" scripts/lib/wine.sh prefix "$PREFIX" "$WINDOWS/standin/FTD2XX.dll"
wine_environment "$PREFIX"
trap 'stop_prefix "$PREFIX"' EXIT

export TAMLIN_SIM_SCENARIO=bridged
REPORT=$WORK/report.txt
export TAMLIN_SIM_REPORT=$(winpath "$REPORT")

if [[ -n $ATTRIBUTION ]]; then
  say "the waiting rhythm's cost: natively, then under Wine (poll_cost.exe), on cores $CORES"
  taskset -c "$CORES" "$NATIVE/bench/update_bench" --sleep-cost
  cd "$WORK"
  for calls in 0 1 6; do
    taskset -c "$CORES" wine "$WINDOWS/bench/wine/poll_cost.exe" 20 "$calls" </dev/null 2>/dev/null
  done
  exit 0
fi

# The report only at its milestones (each device's first and last block among
# them) and at the end: nothing is written inside a window.
export TAMLIN_SIM_REPORT_EVERY_MS=0
TAMLIN_FLOOR_IMAGES="$(winpath "$ROOT/update/norvik_bravo.bin");$(winpath "$ROOT/update/norvik_alpha.bin")"
export TAMLIN_FLOOR_IMAGES

say "bridged update under Wine: $RUNS run(s) of the program between $((RUNS + 1)) of the floor, on $DISPLAY, cores $CORES"
cd "$WORK"
python3 "$ROOT/bench/wine_measure.py" --program "$WINDOWS/app/TAMLIN.exe" \
  --driver "$WINDOWS/tests/e2e/tamlin_driver.exe" --floor "$WINDOWS/bench/wine/floor.exe" \
  --report "$REPORT" --bound-ms "$BOUND_MS" --cores "$CORES" --runs "$RUNS" --page "$ROOT/docs/performance.md"
