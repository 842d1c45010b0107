#!/usr/bin/env python3
"""Reads a crash address of a released TAMLIN.exe with its debug file.

    crash_address.py TAMLIN-<version>-win64.debug OFFSET...

OFFSET is where in the program the crash was, counted from the start of the
program's image, as Windows reports it: the "Fault offset" of the event
"Application Error" (Event Viewer, Windows Logs, Application, event 1000), or a
crash address less the address the program was loaded at. The debug file is the
one beside the release's zips, made with the program (docs/release.md); it
holds the program's headers, so the address the image was linked for (the
image base) is read from it. For each offset, prints the function and the
source line, through mingw-w64's addr2line and c++filt (Debian's
binutils-mingw-w64).
"""

import struct
import subprocess
import sys

# The processor of the file header and the prefix of its mingw-w64 tools.
MACHINES = {0x8664: "x86_64-w64-mingw32", 0x014C: "i686-w64-mingw32"}
# A source as the build names it: compiled in the build folder, which the
# release build calls "build", from the top of the tree, which it calls "."
# (cmake/release.cmake); shown from the top of the tree.
BUILD_NAMED = "build/./"


class CrashAddressError(Exception):
    pass


def image_header(path):
    """The tools' prefix and the image base of a PE file."""
    try:
        with open(path, "rb") as f:
            data = f.read(4096)
    except OSError as e:
        raise CrashAddressError(f"cannot read {path}: {e.strerror}")
    if data[:2] != b"MZ":
        raise CrashAddressError(f"{path} is not a Windows program's debug file")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise CrashAddressError(f"{path} has no PE header")
    machine = struct.unpack_from("<H", data, pe + 4)[0]
    if machine not in MACHINES:
        raise CrashAddressError(f"{path}: processor {machine:#06x}, neither x86_64 nor i686")
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    base = struct.unpack_from("<Q", data, optional + 24)[0] if magic == 0x20B else \
        struct.unpack_from("<I", data, optional + 28)[0]
    return MACHINES[machine], base


def read_addresses(debug_file, offsets):
    """[(offset, function, file:line)] for each offset."""
    prefix, base = image_header(debug_file)
    addresses = [f"{base + offset:#x}" for offset in offsets]
    try:
        out = subprocess.run([f"{prefix}-addr2line", "-f", "-e", debug_file, *addresses],
                             capture_output=True, text=True, check=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError) as e:
        raise CrashAddressError(f"{prefix}-addr2line: {e}")
    if len(out) != 2 * len(offsets):
        raise CrashAddressError(f"{prefix}-addr2line answered {len(out)} lines for {len(offsets)} addresses")
    try:
        names = subprocess.run([f"{prefix}-c++filt", "--no-strip-underscore"], input="\n".join(out[0::2]) + "\n", capture_output=True,
                               text=True, check=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError) as e:
        raise CrashAddressError(f"{prefix}-c++filt: {e}")
    lines = [line[len(BUILD_NAMED):] if line.startswith(BUILD_NAMED) else line for line in out[1::2]]
    return list(zip(offsets, names, lines))


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        offsets = [int(a, 16) for a in argv[2:]]
    except ValueError:
        print("an offset is a hexadecimal number, as Windows gives it (0x0000000000002690)", file=sys.stderr)
        return 2
    try:
        for offset, function, line in read_addresses(argv[1], offsets):
            print(f"{offset:#x}: {function} at {line}")
    except CrashAddressError as e:
        print(f"crash_address.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
