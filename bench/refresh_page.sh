#!/usr/bin/env bash
# Writes the virtual-clock benchmark's figures into docs/performance.md (its marked
# blocks), docs/guide.md (how long an update takes, in the technician's guide) and
# docs/img/timeline.csv, then redraws docs/img/timeline.svg from that
# CSV when matplotlib is there (Debian: python3-matplotlib). The bench stage of
# scripts/test fails while the committed page, CSV or chart differ from these.
#
#   bench/refresh_page.sh
#
# Builds update_bench in the native preset's folder under TAMLIN_BUILD_ROOT
# (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_ROOT=${TAMLIN_BUILD_ROOT:-build}
NATIVE=$BUILD_ROOT/native
cmake --preset native -B "$NATIVE" >/dev/null
cmake --build "$NATIVE" -j "$(nproc)" --target update_bench
"$NATIVE/bench/update_bench" --markdown | python3 bench/page.py docs/performance.md
"$NATIVE/bench/update_bench" --guide | python3 bench/page.py docs/guide.md
"$NATIVE/bench/update_bench" --csv >docs/img/timeline.csv
# Debian's python3-matplotlib is for the system's python3, which another python3
# on PATH may hide.
for python in python3 /usr/bin/python3; do
  if "$python" -c 'import matplotlib' 2>/dev/null; then
    exec "$python" bench/draw_timeline.py docs/img/timeline.csv docs/img/timeline.svg
  fi
done
echo "matplotlib is missing: install python3-matplotlib, then run bench/draw_timeline.py" >&2
exit 1
