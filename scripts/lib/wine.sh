#!/usr/bin/env bash
# The one harness for running TAMLIN's Windows programs on this machine: the
# packages it needs, a Wine prefix of the project's own with the stand-in
# FTD2XX.dll in its system directory, and a virtual display when there is none.
#
# scripts/test, scripts/run-demo and bench/wine_measure.sh source it for its
# functions; the CTest fixtures and the end-to-end runner run it as a command:
#
#   scripts/lib/wine.sh prefix DIR [--arch win64|win32] [--copy-of PREFIX]
#                              [--recording-winmm DLL] [STANDIN...]
#                                             make DIR a Wine prefix (once: a 64-bit one
#                                             unless --arch says win32, or a copy of PREFIX;
#                                             one made already must be of the --arch given)
#                                             and start its server; each STANDIN (an
#                                             FTD2XX.dll) goes into the system directory of
#                                             its own bitness (install_standin); DLL, a
#                                             winmm.dll that records the timer resolution's
#                                             calls, goes there for TAMLIN.exe alone
#                                             (install_recording_winmm)
#   scripts/lib/wine.sh stop DIR              end the prefix's server and its programs
#   scripts/lib/wine.sh run DIR COMMAND...    COMMAND with the prefix's environment
#                                             (a WINEPREFIX already set wins over DIR)
#   scripts/lib/wine.sh test DIR PROGRAM...   a Windows test program under Wine, as run
#                                             does; started once more, and logged, when
#                                             Wine did not start it at all (wine_start.py)
#   scripts/lib/wine.sh screen-test DIR PROGRAM...  as test, for a program that reads
#                                             its windows back from the screen: one such
#                                             program at a time on a display, whichever
#                                             build or run it belongs to
#   scripts/lib/wine.sh screen-run DIR COMMAND...  as run, holding that display's turn:
#                                             for a command whose programs show windows,
#                                             which could cover or take the focus from
#                                             a window that such a program reads back
#   scripts/lib/wine.sh display COMMAND...    COMMAND on the display that is set, or
#                                             else on a virtual one of its own
#   scripts/lib/wine.sh display --own COMMAND...  COMMAND on a virtual display of its
#                                             own whatever is set: nothing else draws
#                                             on it, so that what it reads back from
#                                             the screen is its own
#   scripts/lib/wine.sh packages              the package list, one a line

TAMLIN_HARNESS_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# The Python of the package list for the harness's own starts, one for each of
# some 200 test programs: a version manager's shim that comes first on PATH
# would add a tenth of a second of CPU to every one.
TAMLIN_PYTHON=/usr/bin/python3
[[ -x $TAMLIN_PYTHON ]] || TAMLIN_PYTHON=python3
# wine_start.py needs the standard library alone: without the site packages'
# set-up each start costs half the CPU time.
TAMLIN_WINE_START=(-S "$TAMLIN_HARNESS_ROOT/scripts/lib/wine_start.py")

# The screen of every virtual display: the demo's desktop is 1024x768.
TAMLIN_SCREEN="-screen 0 1024x768x24 -nolisten tcp"

tamlin_packages() {
  grep -v '^[[:space:]]*\(#\|$\)' "$TAMLIN_HARNESS_ROOT/scripts/packages.txt"
}

# The architectures other than the machine's own that the package list names
# (wine32:i386), which dpkg does not know yet.
missing_architectures() {
  local arch own
  own=$(dpkg --print-architecture)
  for arch in $(tamlin_packages | sed -n 's/^[^:]*:\([a-z0-9]*\)$/\1/p' | sort -u); do
    [[ $arch == "$own" ]] || dpkg --print-foreign-architectures | grep -qx "$arch" || echo "$arch"
  done
}

# Installs the packages that are missing (as root, through apt-get), after adding
# the architectures they need to dpkg; prints what it did. Returns 1 when some
# are missing and this is not root.
ensure_packages() {
  local missing=() p status arch architectures
  architectures=$(missing_architectures)
  while read -r p; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [[ $status == installed ]] || missing+=("$p")
  done < <(tamlin_packages)
  if ((${#missing[@]} == 0)) && [[ -z $architectures ]]; then
    echo "all $(tamlin_packages | wc -l) packages present"
    return 0
  fi
  echo "missing: ${missing[*]}${architectures:+ (and the architecture $architectures)}"
  if [[ $(id -u) != 0 ]]; then
    echo "not root: install them first (${architectures:+dpkg --add-architecture $architectures; apt-get update; }apt-get install ${missing[*]})" >&2
    return 1
  fi
  for arch in $architectures; do dpkg --add-architecture "$arch"; done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  # Recommends stay on: Wine's X11 driver loads several of its recommended
  # libraries at run time.
  apt-get install -y "${missing[@]}"
  echo "installed: ${missing[*]}"
}

# The environment of every Wine program of the project: quiet, and no installer
# dialogs for .NET or a browser engine. Wine takes the prefix's architecture from
# the prefix itself: WINEARCH is set only where one is made (make_prefix).
wine_environment() {
  WINEPREFIX=$(realpath -m "${WINEPREFIX:-$1}")
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset WINEARCH
}

# A unix path as the Windows programs see it (drive Z: is /).
winpath() {
  local p
  p=$(realpath -m "$1")
  printf 'Z:%s' "${p//\//\\}"
}

# The processor a Windows program or DLL is built for, from its PE header:
# i386 or amd64.
pe_machine() {
  local header machine
  header=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  machine=$(od -An -tx2 -j$((header + 4)) -N2 "$1" | tr -d ' ')
  case $machine in
    014c) echo i386 ;;
    8664) echo amd64 ;;
    *) echo "unknown machine $machine in $1" >&2; return 1 ;;
  esac
}

# The folder of the prefix where Windows keeps the system DLLs of the given
# processor (i386 or amd64), which is where a program of that processor loads
# them from: system32 for the prefix's own processor; in a 64-bit prefix,
# syswow64 for 32-bit DLLs, where Windows redirects a 32-bit program's system
# directory.
system_directory() {
  local windows=$WINEPREFIX/drive_c/windows
  if [[ $1 == i386 && -d $windows/syswow64 ]]; then
    echo "$windows/syswow64"
  elif [[ $1 == amd64 && ! -d $windows/syswow64 ]]; then
    echo "a 64-bit DLL has no place in the 32-bit prefix $WINEPREFIX" >&2
    return 1
  else
    echo "$windows/system32"
  fi
}

# Puts an FTD2XX.dll where the loader of a program of its own bitness looks, and
# only there: that program's system directory. Written beside and moved into
# place, so that a program starting meanwhile sees the old library or the new one.
install_standin() {
  install_system_dll "$1" FTD2XX.dll
}

# install_system_dll DLL NAME: DLL as NAME in the system directory of its bitness,
# written beside and moved into place.
install_system_dll() {
  local folder target
  folder=$(system_directory "$(pe_machine "$1")") || return 1
  target=$folder/$2
  cmp -s "$1" "$target" && return 0
  cp "$1" "$target.new"
  mv -f "$target.new" "$target"
}

# A winmm.dll that records the timer resolution's calls, in place of Wine's own in
# the system directory of its bitness, and taken by TAMLIN.exe alone: Wine prefers
# its builtin winmm for every other program, and for TAMLIN.exe the native file
# there by the program's own entry in the prefix's registry (AppDefaults, which
# Wine reads as a program starts). The entry is made once.
install_recording_winmm() {
  install_system_dll "$1" winmm.dll || return 1
  grep -qF '[Software\\Wine\\AppDefaults\\TAMLIN.exe\\DllOverrides]' "$WINEPREFIX/user.reg" 2>/dev/null && return 0
  wine reg add 'HKCU\Software\Wine\AppDefaults\TAMLIN.exe\DllOverrides' /v winmm /d native /f \
    </dev/null >/dev/null 2>&1
}

# Takes every FTD2XX.dll out of the prefix's system directories.
remove_standins() {
  rm -f "$WINEPREFIX"/drive_c/windows/{system32,syswow64}/FTD2XX.dll
}

# The architecture of a made prefix: a 64-bit one has the 32-bit system
# directory beside its own.
prefix_arch() {
  [[ -d $1/drive_c/windows/syswow64 ]] && echo win64 || echo win32
}

# Makes the prefix once (later runs reuse it), gives it the caption-button font,
# and starts its server and services for good, with their output on /dev/null:
# otherwise the first program to start Wine also starts them, they inherit its
# output, and whoever waits for that output (ctest) waits until the last Wine
# program of the run has ended.
#
# A copy of a prefix that is made already costs a few seconds of copying, where
# making one costs Wine some ten seconds of work: the prefixes of one build that
# differ only in what lies in their system directories are copies of its first.
make_prefix() {
  wine_environment "$1"
  shift
  local arch= template= winmm=
  while (($#)); do
    case $1 in
      --arch) arch=$2; shift 2 ;;
      --copy-of) template=$(realpath -m "$2"); shift 2 ;;
      --recording-winmm) winmm=$2; shift 2 ;;
      *) break ;;
    esac
  done
  if [[ -n $template && ! -e $template/.tamlin-ready ]]; then
    echo "the Wine prefix $template is not made yet" >&2
    return 1
  fi
  [[ -z $template ]] || arch=$(prefix_arch "$template")
  if [[ -e $WINEPREFIX/.tamlin-ready && -n $arch && $(prefix_arch "$WINEPREFIX") != "$arch" ]]; then
    echo "the Wine prefix $WINEPREFIX is not $arch: remove it, it is made afresh" >&2
    return 1
  fi
  arch=${arch:-win64}
  if [[ ! -e $WINEPREFIX/.tamlin-ready ]]; then
    rm -rf "$WINEPREFIX"
    if [[ -n $template ]]; then
      echo "copying the Wine prefix $template to $WINEPREFIX"
      cp -a "$template" "$WINEPREFIX.copy"
      mv "$WINEPREFIX.copy" "$WINEPREFIX"
    else
      echo "creating the $arch Wine prefix $WINEPREFIX"
      mkdir -p "$WINEPREFIX"
      WINEARCH=$arch wineboot -i </dev/null >/dev/null 2>&1
      wineserver -w
      [[ -e $WINEPREFIX/system.reg ]] || { echo "could not make the Wine prefix $WINEPREFIX" >&2; return 1; }
      touch "$WINEPREFIX/.tamlin-ready"
    fi
  fi
  # Windows draws the caption buttons with the Marlett font. Debian's Wine keeps
  # its own fonts where a prefix does not look; in the prefix's Fonts folder the
  # buttons are drawn as on Windows, not as the letters "0 1 r".
  local fonts=$WINEPREFIX/drive_c/windows/Fonts
  [[ -e $fonts/marlett.ttf ]] || cp /usr/share/wine/fonts/marlett.ttf "$fonts/"
  local standin
  for standin in "$@"; do install_standin "$standin"; done
  # A server of this prefix may run already (an earlier call, or a run that was
  # cut short): then that one serves.
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine wineboot </dev/null >/dev/null 2>&1
  # After the boot, which may lay Wine's own winmm.dll down again.
  [[ -z $winmm ]] || install_recording_winmm "$winmm"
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

# Gives this shell a display for all it runs from now on: the one that is set,
# or else a virtual one of its own, which stop_own_display ends. The server picks
# a free display number itself (-displayfd), so that runs starting at the same
# moment never pick the same one.
TAMLIN_OWN_DISPLAY=
ensure_display() {
  [[ -n ${DISPLAY:-} ]] && return 0
  local number_file
  number_file=$(mktemp)
  # shellcheck disable=SC2086  # the screen's options are words of their own
  Xvfb -displayfd 3 $TAMLIN_SCREEN 3>"$number_file" </dev/null >/dev/null 2>&1 &
  TAMLIN_OWN_DISPLAY=$!
  while [[ ! -s $number_file ]]; do
    if ! kill -0 "$TAMLIN_OWN_DISPLAY" 2>/dev/null; then
      echo "Xvfb did not start" >&2
      rm -f "$number_file"
      return 1
    fi
    sleep 0.1
  done
  DISPLAY=:$(head -n 1 "$number_file")
  export DISPLAY
  rm -f "$number_file"
}

stop_own_display() {
  [[ -z $TAMLIN_OWN_DISPLAY ]] || kill "$TAMLIN_OWN_DISPLAY" 2>/dev/null || true
  TAMLIN_OWN_DISPLAY=
}

# Runs COMMAND on a virtual display of its own, which ends with it; the display
# number is picked by the server itself, so that runs started together never
# share one.
with_own_display() (
  unset DISPLAY
  ensure_display
  trap stop_own_display EXIT
  rc=0
  "$@" || rc=$?
  exit "$rc"
)

# The lock of the screen of the display that is set: whoever holds it may read
# its windows back from the screen without another program's windows over them.
screen_lock() {
  local name=${DISPLAY:-none}
  printf '%s/tamlin-screen-%s.lock' "${TMPDIR:-/tmp}" "${name//[^A-Za-z0-9.]/_}"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  command=${1:-}
  shift || true
  case $command in
    prefix) make_prefix "$@" ;;
    stop) stop_prefix "$@" ;;
    run) wine_environment "$1"; shift; exec "$@" ;;
    test) wine_environment "$1"; shift; exec "$TAMLIN_PYTHON" "${TAMLIN_WINE_START[@]}" "$@" ;;
    screen-test)
      wine_environment "$1"
      shift
      exec flock --close "$(screen_lock)" "$TAMLIN_PYTHON" "${TAMLIN_WINE_START[@]}" "$@"
      ;;
    screen-run)
      wine_environment "$1"
      shift
      exec flock --close "$(screen_lock)" "$@"
      ;;
    display)
      if [[ ${1:-} == --own ]]; then
        shift
        with_own_display "$@"
      else
        with_display "$@"
      fi
      ;;
    packages) tamlin_packages ;;
    *) sed -n '2,/^$/{/^#/p}' "$0" >&2; exit 2 ;;
  esac
fi
