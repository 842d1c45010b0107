#!/usr/bin/env bash
# The one harness for running TAMLIN's Windows programs on this machine: the
# packages it needs, a Wine prefix of the project's own with the stand-in
# FTD2XX.dll in its system directory, and a virtual display when there is none.
#
# scripts/test, scripts/run-demo and bench/wine_measure.sh source it for its
# functions; the CTest fixtures and the end-to-end runner run it as a command:
#
#   scripts/lib/wine.sh prefix DIR [STANDIN]  make DIR a Wine prefix (once) and start its
#                                             server; with STANDIN, that FTD2XX.dll goes
#                                             into the prefix's system32
#   scripts/lib/wine.sh stop DIR              end the prefix's server and its programs
#   scripts/lib/wine.sh run DIR COMMAND...    COMMAND with the prefix's environment
#                                             (a WINEPREFIX already set wins over DIR)
#   scripts/lib/wine.sh test DIR PROGRAM...   a Windows test program under Wine, as run
#                                             does; started once more, and logged, when
#                                             Wine did not start it at all (wine_start.py)
#   scripts/lib/wine.sh display COMMAND...    COMMAND on the display that is set, or
#                                             else on a virtual one of its own
#   scripts/lib/wine.sh packages              the package list, one a line

TAMLIN_HARNESS_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# The Python of the package list for the harness's own starts, one for each of
# some 200 test programs: a version manager's shim that comes first on PATH
# would add a tenth of a second of CPU to every one.
TAMLIN_PYTHON=/usr/bin/python3
[[ -x $TAMLIN_PYTHON ]] || TAMLIN_PYTHON=python3

# The screen of every virtual display: the demo's desktop is 1024x768.
TAMLIN_SCREEN="-screen 0 1024x768x24 -nolisten tcp"

tamlin_packages() {
  grep -v '^[[:space:]]*\(#\|$\)' "$TAMLIN_HARNESS_ROOT/scripts/packages.txt"
}

# Installs the packages that are missing (as root, through apt-get); prints what it
# did. Returns 1 when some are missing and this is not root.
ensure_packages() {
  local missing=() p status
  while read -r p; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [[ $status == installed ]] || missing+=("$p")
  done < <(tamlin_packages)
  if ((${#missing[@]} == 0)); then
    echo "all $(tamlin_packages | wc -l) packages present"
    return 0
  fi
  echo "missing: ${missing[*]}"
  if [[ $(id -u) != 0 ]]; then
    echo "not root: install them first (apt-get install ${missing[*]})" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  # Recommends stay on: Wine's X11 driver loads several of its recommended
  # libraries at run time.
  apt-get install -y "${missing[@]}"
  echo "installed: ${missing[*]}"
}

# The environment of every Wine program of the project: a 64-bit prefix, quiet,
# and no installer dialogs for .NET or a browser engine.
wine_environment() {
  WINEPREFIX=$(realpath -m "${WINEPREFIX:-$1}")
  export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}

# A unix path as the Windows programs see it (drive Z: is /).
winpath() {
  local p
  p=$(realpath -m "$1")
  printf 'Z:%s' "${p//\//\\}"
}

# Puts FTD2XX.dll where the program's loader looks, and only there: the system
# directory. Written beside and moved into place, so that a program starting
# meanwhile sees the old library or the new one.
install_standin() {
  local target=$WINEPREFIX/drive_c/windows/system32/FTD2XX.dll
  cmp -s "$1" "$target" && return 0
  cp "$1" "$target.new"
  mv -f "$target.new" "$target"
}

# Makes the prefix once (later runs reuse it), gives it the caption-button font,
# and starts its server and services for good, with their output on /dev/null:
# otherwise the first program to start Wine also starts them, they inherit its
# output, and whoever waits for that output (ctest) waits until the last Wine
# program of the run has ended.
make_prefix() {
  wine_environment "$1"
  mkdir -p "$WINEPREFIX"
  if [[ ! -e $WINEPREFIX/.tamlin-ready ]]; then
    echo "creating the Wine prefix $WINEPREFIX"
    wineboot -i </dev/null >/dev/null 2>&1
    wineserver -w
    [[ -e $WINEPREFIX/system.reg ]] || { echo "could not make the Wine prefix $WINEPREFIX" >&2; return 1; }
    touch "$WINEPREFIX/.tamlin-ready"
  fi
  # Windows draws the caption buttons with the Marlett font. Debian's Wine keeps
  # its own fonts where a prefix does not look; in the prefix's Fonts folder the
  # buttons are drawn as on Windows, not as the letters "0 1 r".
  local fonts=$WINEPREFIX/drive_c/windows/Fonts
  [[ -e $fonts/marlett.ttf ]] || cp /usr/share/wine/fonts/marlett.ttf "$fonts/"
  if [[ -n ${2:-} ]]; then install_standin "$2"; fi
  # A server of this prefix may run already (an earlier call, or a run that was
  # cut short): then that one serves.
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine wineboot </dev/null >/dev/null 2>&1
}

stop_prefix() {
  wine_environment "$1"
  wineserver -k 2>/dev/null || true
}

# Runs COMMAND on the display that is set, or on a virtual display of its own that
# ends with it (xvfb-run picks a free display number). With --virtual first, on a
# virtual display even when one is set.
with_display() {
  if [[ ${1:-} == --virtual ]]; then
    shift
  elif [[ -n ${DISPLAY:-} ]]; then
    "$@"
    return
  fi
  xvfb-run -a -s "$TAMLIN_SCREEN" "$@"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  command=${1:-}
  shift || true
  case $command in
    prefix) make_prefix "$@" ;;
    stop) stop_prefix "$@" ;;
    run) wine_environment "$1"; shift; exec "$@" ;;
    test) wine_environment "$1"; shift; exec "$TAMLIN_PYTHON" "$TAMLIN_HARNESS_ROOT/scripts/lib/wine_start.py" "$@" ;;
    display) with_display "$@" ;;
    packages) tamlin_packages ;;
    *) sed -n '2,22p' "$0" >&2; exit 2 ;;
  esac
fi
