#!/usr/bin/env bash
# Measures the real TAMLIN.exe under Wine with the stand-in FTD2XX.dll on the real
# clock, in the bridged scenario (a NorvikAlpha with a NorvikBravo behind it):
# the wall time of the update against the link's bound of the same span, and the
# program's CPU time during programming against that of floor.exe, the floor of
# the design's own rhythm (bench/wine/rhythm_floor.cpp), run before and after each
# run of the program in the same prefix against the same stand-in. Writes the
# figures into the "wine figures" block of docs/performance.md (wine_measure.py).
#
#   bench/wine_measure.sh [RUNS]          the measurement (default 3 runs)
#   bench/wine_measure.sh --attribution   what the waiting rhythm alone costs on
#                                         this host: 10 s of 1 ms sleeps natively,
#                                         then under Wine with 0, 1 and 6 calls of
#                                         the stand-in per pass (bench/wine/poll_cost.cpp)
#
# Builds the native preset (for update_bench, which gives the bound) and the
# windows preset (TAMLIN.exe, the stand-in, the e2e driver), in the presets'
# folders under TAMLIN_BUILD_ROOT (default build) unless TAMLIN_BENCH_NATIVE and
# TAMLIN_BENCH_WINDOWS name others. Runs headless on a virtual display of its own,
# in a Wine prefix of its own (bench-wineprefix in the windows folder) with the
# stand-in in its system32. Exit code 0 when the targets are met (wall-time ratio
# <= 1.10, CPU ratio to the floor <= 1.25), 1 when one is missed, 2 when a run did
# not complete.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
ATTRIBUTION=
RUNS=3
case ${1:-} in
  --attribution) ATTRIBUTION=1 ;;
  '') ;;
  *) RUNS=$1 ;;
esac

BUILD_ROOT=${TAMLIN_BUILD_ROOT:-build}
case $BUILD_ROOT in /*) ;; *) BUILD_ROOT=$ROOT/$BUILD_ROOT ;; esac
NATIVE=${TAMLIN_BENCH_NATIVE:-$BUILD_ROOT/native}
WINDOWS=${TAMLIN_BENCH_WINDOWS:-$BUILD_ROOT/windows}
case $NATIVE in /*) ;; *) NATIVE=$ROOT/$NATIVE ;; esac
case $WINDOWS in /*) ;; *) WINDOWS=$ROOT/$WINDOWS ;; esac
WORK=$WINDOWS/bench-wine

source scripts/lib/wine.sh
say() { printf '\n=== %s\n' "$*"; }
# A probe program of bench/wine/, built with the program's own D2XX loader.
windows_tool() {
  x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -static -I"$ROOT" "$ROOT/bench/wine/$1" \
    "$ROOT/adapter/d2xx_loader_win32.cpp" "$ROOT/host/system_dll_win32.cpp" -lwinmm -lgdi32 -o "$WORK/$2"
}

# Built first; the rest runs on a virtual display of its own, in a Wine prefix of
# its own (bench-wineprefix) with the stand-in in its system32.
if [[ -z ${TAMLIN_BENCH_ON_DISPLAY:-} ]]; then
  say "building update_bench ($NATIVE) and TAMLIN.exe with the stand-in ($WINDOWS)"
  cmake --preset native -B "$NATIVE" >/dev/null
  cmake --build "$NATIVE" -j "$(nproc)" --target update_bench
  cmake --preset windows -B "$WINDOWS" >/dev/null
  cmake --build "$WINDOWS" -j "$(nproc)" --target TAMLIN tamlin_standin tamlin_driver
  BOUND_MS=$("$NATIVE/bench/update_bench" --span | awk '$1 == "span_bound_ms" { print $2 }')
  [[ -n $BOUND_MS ]] || { echo "update_bench --span gave no bound" >&2; exit 2; }
  TAMLIN_BENCH_ON_DISPLAY=1 BOUND_MS=$BOUND_MS with_display --virtual "$ROOT/bench/wine_measure.sh" "$@"
  exit
fi
mkdir -p "$WORK"
make_prefix "$WINDOWS/bench-wineprefix" "$WINDOWS/standin/FTD2XX.dll"
trap 'stop_prefix "$WINDOWS/bench-wineprefix"' EXIT

export TAMLIN_SIM_SCENARIO=bridged
REPORT=$WORK/report.txt
export TAMLIN_SIM_REPORT=$(winpath "$REPORT")

if [[ -n $ATTRIBUTION ]]; then
  say "the waiting rhythm's cost: natively, then under Wine (poll_cost.exe)"
  windows_tool poll_cost.cpp poll_cost.exe
  "$NATIVE/bench/update_bench" --sleep-cost
  cd "$WORK"
  for calls in 0 1 6; do
    wine "$WORK/poll_cost.exe" 20 "$calls" </dev/null 2>/dev/null
  done
  exit 0
fi

say "building the floor of the design's rhythm (floor.exe)"
windows_tool rhythm_floor.cpp floor.exe

say "bridged update under Wine, $RUNS run(s), each between two runs of the floor, on $DISPLAY"
cd "$WORK"
python3 "$ROOT/bench/wine_measure.py" --program "$WINDOWS/app/TAMLIN.exe" \
  --driver "$WINDOWS/tests/e2e/tamlin_driver.exe" --floor "$WORK/floor.exe" \
  --image "$ROOT/update/norvik_alpha.bin" --report "$REPORT" \
  --bound-ms "$BOUND_MS" --runs "$RUNS" --page "$ROOT/docs/performance.md"
