#!/usr/bin/env python3
"""Checks the release of a build, and that two builds of the same sources, made
in two folders one after the other, are the same bytes.

    check_release.py --source DIR --unpack DIR BUILD     the release of one build
    check_release.py --same BUILD_A BUILD_B              two builds, the same bytes

A BUILD is the folder given to a build: it holds one CMake build per Windows
build, named after its preset (windows/ for the 64-bit program, windows-i686/
for the 32-bit one, each with app/TAMLIN.exe), and dist/ (both zips and
SHA256SUMS).

The release of one build: the dist folder holds the two zips, the debug file
of each zip's program and SHA256SUMS only; each zip holds one folder of its own
name with exactly the program and the two guides, in sorted order, stamped with
the time of the sources' last commit, with owner and group 0, so that both
unpacked in one place stay apart; its program is the one built, of its name's
processor, without debug sections or symbols, and names its debug file (its
.gnu_debuglink: the file's name and CRC-32), which reads a function's address
back to its name and source line (tools/crash_address.py); SHA256SUMS names both
zips, the exe inside each as unpacked and each debug file, with their true sums;
both zips hold the same guides and acceptance pages; the text guide names the
version and the messages, says that the release is not signed and which line of
SHA256SUMS to compare, the HTML guide's title the version
(tests/release/check_guide.py opens it in a browser); the acceptance page, as
text and as web page, names the version and holds each of its steps. Both zips
are then unpacked into --unpack, an empty folder.

The same bytes: each TAMLIN.exe, each zip, each debug file and SHA256SUMS of
BUILD_A are those of BUILD_B (scripts/test has the second packed by another user).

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
import zlib

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib"))
import program_texts  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import crash_address  # noqa: E402

# Each zip's files, inside the folder of the zip's name, in sorted order.
FILES = ["TAMLIN-acceptance.html", "TAMLIN-acceptance.txt", "TAMLIN-guide.html", "TAMLIN-guide.txt", "TAMLIN.exe"]
# What an unsigned release's guide says of its signature (docs/guide.md).
UNSIGNED_SAYS = "This release is not signed"
# A function of the program whose address the debug file must read back, and
# the source that defines it.
KNOWN_FUNCTION = ("ProgramImage()", "update/programming.cpp")
# Each zip's name, the build it comes from, and the processor of its program's
# file header; in the order of SHA256SUMS.
FLAVOURS = [("win64", "windows", 0x8664), ("win32", "windows-i686", 0x014C)]
# A few rows of the technician's table of messages, as the guide writes them,
# made of the texts of the tests' list of the program's messages.
_TEXTS = program_texts.messages()
GUIDE_MESSAGES = [_TEXTS["AdapterOk"], _TEXTS["AdapterInvalid"],
                  f"{_TEXTS['ReconnectPattern'].replace('%c', '-')} / {_TEXTS['NotDetected']}",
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


def pe_sections(exe):
    """{name: bytes} of a Windows program's sections, with the long names of the
    string table, and whether it carries a symbol table."""
    header = struct.unpack_from("<I", exe, 0x3C)[0]
    count, _, symbols_at, symbols, optional_size = struct.unpack_from("<HIIIH", exe, header + 6)
    strings = symbols_at + 18 * symbols
    table = header + 24 + optional_size
    found = {}
    for i in range(count):
        raw = exe[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode("ascii", "replace")
        size, at = struct.unpack_from("<II", exe, table + 40 * i + 16)
        if raw.startswith("/") and symbols_at:
            start = strings + int(raw[1:])
            raw = exe[start:exe.index(b"\0", start)].decode("ascii", "replace")
        found[raw] = exe[at:at + size]
    return found, symbols > 0


def debug_link(section):
    """The debug file's name and CRC-32 that a .gnu_debuglink section gives."""
    end = section.index(b"\0")
    crc_at = (end + 4) // 4 * 4
    return section[:end].decode("ascii", "replace"), struct.unpack_from("<I", section, crc_at)[0]


def check_debug_file(a, preset, stem, exe):
    """The program carries no debug information and names its debug file, which
    lies in the dist folder as the build made it and reads an address back."""
    sections, symbols = pe_sections(exe)
    debugging = sorted(n for n in sections if n.startswith((".debug", ".zdebug")))
    expect(not debugging and not symbols, f"the program has no debug sections and no symbols ({debugging})")
    path = os.path.join(a, "dist", f"{stem}.debug")
    debug = read(path) if os.path.exists(path) else b""
    expect(debug == read(os.path.join(a, preset, "app", f"{stem}.debug")) if debug else False,
           f"{stem}.debug lies beside the zips, as the build made it")
    link = debug_link(sections[".gnu_debuglink"]) if ".gnu_debuglink" in sections else None
    expect(link == (f"{stem}.debug", zlib.crc32(debug)),
           f"the program names it, with its CRC-32 ({link}; the file's is {zlib.crc32(debug):#010x})")
    if not debug:
        return
    # The function's address as the symbol table of the debug file has it, as an
    # offset into the image: what Windows reports for a crash there.
    _, base = crash_address.image_header(path)
    prefix = crash_address.MACHINES[machine(exe)]
    symbols = subprocess.run([f"{prefix}-nm", path], capture_output=True, text=True).stdout
    mangled = "_Z12ProgramImagev"
    address = next((int(line.split()[0], 16) for line in symbols.splitlines()
                    if line.split()[-1:] in ([mangled], ["_" + mangled])), None)
    expect(address is not None, f"the debug file's symbols give {KNOWN_FUNCTION[0]}")
    if address is None:
        return
    (_, function, where), = crash_address.read_addresses(path, [address - base + 4])
    expect(function == KNOWN_FUNCTION[0] and where.startswith(KNOWN_FUNCTION[1] + ":"),
           f"tools/crash_address.py reads offset {address - base + 4:#x} as {function} at {where}")


def declared_version(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.split("=", 1)[1].strip()
    raise SystemExit(f"no project version in {build}/CMakeCache.txt")


def check_zip(a, zip_name, exe_a, expected_machine, version):
    """The entries of one zip of build A; returns its exe and its two guides."""
    folder = zip_name[:-len(".zip")] + "/"
    with zipfile.ZipFile(os.path.join(a, "dist", zip_name)) as z:
        infos = z.infolist()
        names = [i.filename for i in infos]
        expect(names == [folder + f for f in FILES], f"entries {names}: in the folder {folder}, in sorted order")

        def entry(name):
            return z.read(folder + name) if folder + name in names else b""
        inner_exe = entry("TAMLIN.exe")
        pages = {name: entry(name).decode("utf-8") for name in FILES if name != "TAMLIN.exe"}
    zip_bytes = read(os.path.join(a, "dist", zip_name))
    owners = {i.filename: unix_owners(zip_bytes, i) for i in infos}
    expect(all(o and set(o) == {(0, 0)} for o in owners.values()),
           f"every entry has owner and group 0, whoever packed it: {owners}")
    expect(inner_exe == exe_a, "the TAMLIN.exe inside is the one built")
    found = machine(inner_exe)
    expect(found == expected_machine, f"its file header names processor {expected_machine:#06x} "
                                      f"({'none' if found is None else f'{found:#06x}'})")
    return infos, inner_exe, pages


def check_guides(pages, version, source):
    guide, html = pages["TAMLIN-guide.txt"], pages["TAMLIN-guide.html"]
    expect(guide.startswith(f"TAMLIN {version} "), f"the guide names version {version}")
    for name, text in pages.items():
        expect("<version>" not in text and "<publisher>" not in text and "<!-- if " not in text,
               f"{name}: the version filled in, one of the parts that depend on the signature kept")
    expect(UNSIGNED_SAYS in guide and UNSIGNED_SAYS in html, f"the guide says: {UNSIGNED_SAYS}")
    expect(f"TAMLIN-{version}-win64/TAMLIN.exe" in guide, f"the guide names the line of SHA256SUMS to compare, "
                                                          f"with version {version}")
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
    # The acceptance page: its title, and each of its steps, as text and web page.
    acceptance, acceptance_html = pages["TAMLIN-acceptance.txt"], pages["TAMLIN-acceptance.html"]
    with open(os.path.join(source, "docs", "acceptance.md"), encoding="utf-8") as f:
        steps = re.findall(r"^### (.+)$", f.read(), re.M)
    expect(acceptance.startswith(f"TAMLIN {version} on the first bench"),
           f"the acceptance page names version {version}")
    expect(bool(steps) and all(f"\r\n{s}\r\n" in acceptance and s in acceptance_html for s in steps),
           f"the acceptance page holds its {len(steps)} steps, as text and as a web page")
    expect("\r\n" in acceptance and "\n" not in acceptance.replace("\r\n", ""),
           "the acceptance page has Windows line ends throughout")


def check_release(source, a, version, zip_names, unpack_into):
    debug_names = [z[:-len(".zip")] + ".debug" for z in zip_names]
    expect(sorted(os.listdir(os.path.join(a, "dist"))) == sorted(["SHA256SUMS"] + zip_names + debug_names),
           "the dist folder holds the two zips, their programs' debug files and SHA256SUMS only")
    commit = subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct"],
                            capture_output=True, text=True).stdout.strip()
    expected_sums, guides = [], []
    for (flavour, preset, expected_machine), zip_name in zip(FLAVOURS, zip_names):
        print(f"--- the zip {zip_name}")
        exe = read(os.path.join(a, preset, "app", "TAMLIN.exe"))
        infos, inner_exe, pages = check_zip(a, zip_name, exe, expected_machine, version)
        if commit:
            when = datetime.datetime.fromtimestamp(int(commit), datetime.timezone.utc)
            # The zip's own clock counts in two-second steps.
            stamp = (when.year, when.month, when.day, when.hour, when.minute, when.second // 2 * 2)
            expect(all(i.date_time == stamp for i in infos), f"every entry has the commit's time {stamp}")
        stem = zip_name[:-len(".zip")]
        check_debug_file(a, preset, stem, inner_exe)
        debug = os.path.join(a, "dist", f"{stem}.debug")
        expected_sums += [f"{sha256(read(os.path.join(a, 'dist', zip_name)))}  {zip_name}",
                          f"{sha256(inner_exe)}  {stem}/TAMLIN.exe",
                          f"{sha256(read(debug)) if os.path.exists(debug) else '(none)'}  {stem}.debug"]
        guides.append(pages)

    print("--- SHA256SUMS")
    lines = read(os.path.join(a, "dist", "SHA256SUMS")).decode("ascii").splitlines()
    expect(lines == expected_sums, "SHA256SUMS gives the true sums of both zips, the exe in each and each debug file")

    print("--- the guides")
    check_guides(guides[0], version, source)
    expect(all(g == guides[0] for g in guides), "both zips hold the same guides")

    unpack_each(a, zip_names, unpack_into)


def unpack_each(build, zip_names, folder):
    """Every zip of a build's dist folder into the one folder, emptied first, as
    a technician who unpacks both in the same place: each must make a folder of
    its own name, and no file of one may take the place of the other's."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    packed = {}
    for zip_name in zip_names:
        with zipfile.ZipFile(os.path.join(build, "dist", zip_name)) as z:
            z.extractall(folder)
            packed.update({name: z.read(name) for name in z.namelist()})
    wanted = {zip_name[:-len(".zip")]: sorted(FILES) for zip_name in zip_names}
    found = {d: sorted(os.listdir(os.path.join(folder, d))) for d in sorted(os.listdir(folder))}
    expect(found == wanted, f"both zips unpacked into {folder} make a folder each, apart: {found}")
    overwritten = [name for name, data in packed.items()
                   if not os.path.isfile(os.path.join(folder, name)) or read(os.path.join(folder, name)) != data]
    expect(not overwritten, f"every unpacked file is its own zip's: none overwrote another ({overwritten})")


def check_same(a, b, zip_names):
    print("--- two folders, two times")
    for (flavour, preset, _), zip_name in zip(FLAVOURS, zip_names):
        exe_a, exe_b = (read(os.path.join(d, preset, "app", "TAMLIN.exe")) for d in (a, b))
        zip_a, zip_b = (read(os.path.join(d, "dist", zip_name)) for d in (a, b))
        debug_name = zip_name[:-len(".zip")] + ".debug"
        debug_a, debug_b = (read(os.path.join(d, "dist", debug_name)) for d in (a, b))
        expect(exe_a == exe_b, f"the {flavour} TAMLIN.exe is the same in both (sha256 {sha256(exe_a)})")
        expect(zip_a == zip_b, f"{zip_name} is the same in both (sha256 {sha256(zip_a)})")
        expect(debug_a == debug_b, f"{debug_name} is the same in both (sha256 {sha256(debug_a)})")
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
