#!/usr/bin/env python3
"""Checks the release of a build, and that two builds of the same sources, made
in two folders one after the other, are the same bytes.

    check_release.py --source DIR --unpack DIR BUILD     the release of one build
    check_release.py --same BUILD_A BUILD_B              two builds, the same bytes

A BUILD is the folder given to a build: it holds one CMake build per Windows
build, named after its preset (windows/ for the 64-bit program, windows-i686/
for the 32-bit one, each with app/TAMLIN.exe), and dist/ (both zips and
SHA256SUMS).

The release of one build: the dist folder holds the two zips and SHA256SUMS
only; each zip holds the program of its name's processor, the one built, and
exactly the program and the two guides, in sorted order, stamped with the time
of the sources' last commit, with owner and group 0; SHA256SUMS names both zips
and the exe inside each, unpacked into a folder of the zip's name, with their
true sums; both zips hold the same guides; the text guide names the version and
the messages, the HTML guide's title the version (tests/release/check_guide.py
opens it in a browser). Each zip is then unpacked into a folder of its name in
--unpack, an empty folder.

The same bytes: each TAMLIN.exe, each zip and SHA256SUMS of BUILD_A are those of
BUILD_B (scripts/test has the second packed by another user).

The version is the one the project declares, as CMake recorded it.
"""

import argparse
import datetime
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import zipfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib"))
import program_texts  # noqa: E402

ENTRIES = ["TAMLIN-guide.html", "TAMLIN-guide.txt", "TAMLIN.exe"]
# Each zip's name, the build it comes from, and the processor of its program's
# file header; in the order of SHA256SUMS.
FLAVOURS = [("win64", "windows", 0x8664), ("win32", "windows-i686", 0x014C)]
# A few rows of the technician's table of messages, as the guide writes them,
# made of the texts of the tests' list of the program's messages.
_TEXTS = program_texts.messages()
GUIDE_MESSAGES = [_TEXTS["AdapterOk"], _TEXTS["AdapterInvalid"], _TEXTS["ReconnectPattern"].replace("%c", "-"),
                  _TEXTS["FlashFailed"], f"{_TEXTS['UpdateDone']} / {_TEXTS['Disconnect']}",
                  f"{_TEXTS['CreateThreadError']} (box \"{_TEXTS['ErrorCaption']}\")"]

failures = []


def expect(condition, what):
    print(("  ok    " if condition else "  FAIL  ") + what)
    if not condition:
        failures.append(what)
    return condition


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def unpack(zip_path, folder):
    """Unpacks a zip into folder, emptied first, as a technician would."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with zipfile.ZipFile(zip_path) as z:
        z.extractall(folder)
    print(f"unpacked {os.path.basename(zip_path)} into {folder}: {sorted(os.listdir(folder))}")


def verdict():
    """The exit status of a check: 1 when any expectation failed."""
    if failures:
        print(f"FAIL: {len(failures)} check(s)")
        return 1
    print("PASS")
    return 0


def unix_owners(data, info):
    """The (uid, gid) of each Info-ZIP Unix field (0x7875) of an entry, in its
    central directory record and in its local header."""
    local = data[info.header_offset:]
    name_len, extra_len = struct.unpack_from("<HH", local, 26)
    owners = []
    for extra in (info.extra, local[30 + name_len:30 + name_len + extra_len]):
        at = 0
        while at + 4 <= len(extra):
            tag, size = struct.unpack_from("<HH", extra, at)
            body = extra[at + 4:at + 4 + size]
            if tag == 0x7875:
                uid_len = body[1]
                uid = int.from_bytes(body[2:2 + uid_len], "little")
                gid = int.from_bytes(body[3 + uid_len:3 + uid_len + body[2 + uid_len]], "little")
                owners.append((uid, gid))
            at += 4 + size
    return owners


def machine(exe):
    """The processor of a Windows program's file header."""
    if exe[:2] != b"MZ":
        return None
    header = struct.unpack_from("<I", exe, 0x3C)[0]
    if exe[header:header + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", exe, header + 4)[0]


def declared_version(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.split("=", 1)[1].strip()
    raise SystemExit(f"no project version in {build}/CMakeCache.txt")


def check_zip(a, zip_name, exe_a, expected_machine, version):
    """The entries of one zip of build A; returns its exe and its two guides."""
    with zipfile.ZipFile(os.path.join(a, "dist", zip_name)) as z:
        infos = z.infolist()
        names = [i.filename for i in infos]
        expect(names == ENTRIES, f"entries {names}, in sorted order")
        inner_exe = z.read("TAMLIN.exe") if "TAMLIN.exe" in names else b""
        guide = z.read("TAMLIN-guide.txt").decode("utf-8") if "TAMLIN-guide.txt" in names else ""
        html = z.read("TAMLIN-guide.html").decode("utf-8") if "TAMLIN-guide.html" in names else ""
    zip_bytes = read(os.path.join(a, "dist", zip_name))
    owners = {i.filename: unix_owners(zip_bytes, i) for i in infos}
    expect(all(o and set(o) == {(0, 0)} for o in owners.values()),
           f"every entry has owner and group 0, whoever packed it: {owners}")
    expect(inner_exe == exe_a, "the TAMLIN.exe inside is the one built")
    found = machine(inner_exe)
    expect(found == expected_machine, f"its file header names processor {expected_machine:#06x} "
                                      f"({'none' if found is None else f'{found:#06x}'})")
    return infos, inner_exe, guide, html


def check_guides(guide, html, version, source):
    expect(guide.startswith(f"TAMLIN {version} "), f"the guide names version {version}")
    expect("\r\n" in guide and "\n" not in guide.replace("\r\n", ""), "Windows line ends throughout")
    for message in GUIDE_MESSAGES:
        expect(f"\r\n{message}\r\n" in guide, f"the guide explains {message!r}")
    expect("`" not in guide and "|" not in guide and "](" not in guide, "no Markdown marks left")
    with open(os.path.join(source, "docs", "guide.md"), encoding="utf-8") as f:
        pictures = f.read().count("![")
    expect(pictures > 0 and guide.count("[Picture in TAMLIN-guide.html: ") == pictures,
           f"each of docs/guide.md's {pictures} pictures sent to the HTML guide")
    title = re.search(r"<title>([^<]*)</title>", html)
    expect(title is not None and title.group(1).startswith(f"TAMLIN {version} "),
           f"the HTML guide's title names version {version}")


def check_release(source, a, version, zip_names, unpack_into):
    expect(sorted(os.listdir(os.path.join(a, "dist"))) == sorted(["SHA256SUMS"] + zip_names),
           "the dist folder holds the two zips and SHA256SUMS only")
    commit = subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct"],
                            capture_output=True, text=True).stdout.strip()
    expected_sums, guides = [], []
    for (flavour, preset, expected_machine), zip_name in zip(FLAVOURS, zip_names):
        print(f"--- the zip {zip_name}")
        exe = read(os.path.join(a, preset, "app", "TAMLIN.exe"))
        infos, inner_exe, guide, html = check_zip(a, zip_name, exe, expected_machine, version)
        if commit:
            when = datetime.datetime.fromtimestamp(int(commit), datetime.timezone.utc)
            # The zip's own clock counts in two-second steps.
            stamp = (when.year, when.month, when.day, when.hour, when.minute, when.second // 2 * 2)
            expect(all(i.date_time == stamp for i in infos), f"every entry has the commit's time {stamp}")
        expected_sums += [f"{sha256(read(os.path.join(a, 'dist', zip_name)))}  {zip_name}",
                          f"{sha256(inner_exe)}  {zip_name[:-len('.zip')]}/TAMLIN.exe"]
        guides.append((guide, html))

    print("--- SHA256SUMS")
    lines = read(os.path.join(a, "dist", "SHA256SUMS")).decode("ascii").splitlines()
    expect(lines == expected_sums, "SHA256SUMS gives the true sums of both zips and of the exe in each")

    print("--- the guides")
    check_guides(*guides[0], version, source)
    expect(all(g == guides[0] for g in guides), "both zips hold the same guides")

    unpack_each(a, zip_names, unpack_into)


def unpack_each(build, zip_names, folder):
    """Each zip of a build's dist folder into a folder of its name in folder,
    emptied first."""
    shutil.rmtree(folder, ignore_errors=True)
    for zip_name in zip_names:
        unpack(os.path.join(build, "dist", zip_name), os.path.join(folder, zip_name[:-len(".zip")]))


def check_same(a, b, zip_names):
    print("--- two folders, two times")
    for (flavour, preset, _), zip_name in zip(FLAVOURS, zip_names):
        exe_a, exe_b = (read(os.path.join(d, preset, "app", "TAMLIN.exe")) for d in (a, b))
        zip_a, zip_b = (read(os.path.join(d, "dist", zip_name)) for d in (a, b))
        expect(exe_a == exe_b, f"the {flavour} TAMLIN.exe is the same in both (sha256 {sha256(exe_a)})")
        expect(zip_a == zip_b, f"{zip_name} is the same in both (sha256 {sha256(zip_a)})")
    sums_a, sums_b = (read(os.path.join(d, "dist", "SHA256SUMS")) for d in (a, b))
    expect(sums_a == sums_b, "SHA256SUMS is the same in both")


def main():
    ap = argparse.ArgumentParser()
    what = ap.add_mutually_exclusive_group(required=True)
    what.add_argument("--unpack", help="check the release of BUILD and unpack its zips here")
    what.add_argument("--same", action="store_true", help="compare BUILD_A and BUILD_B")
    ap.add_argument("--source", help="the sources (their last commit's time); with --unpack")
    ap.add_argument("builds", nargs="+")
    args = ap.parse_args()
    if len(args.builds) != (2 if args.same else 1) or (args.unpack and not args.source):
        ap.error("--source DIR --unpack DIR BUILD, or --same BUILD_A BUILD_B")

    a = args.builds[0]
    version = declared_version(os.path.join(a, FLAVOURS[0][1]))
    zip_names = [f"TAMLIN-{version}-{flavour}.zip" for flavour, _, _ in FLAVOURS]
    if args.same:
        check_same(a, args.builds[1], zip_names)
    else:
        check_release(args.source, a, version, zip_names, args.unpack)

    return verdict()


if __name__ == "__main__":
    sys.exit(main())
