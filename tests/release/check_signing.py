#!/usr/bin/env python3
"""Signs the release with a throw-away key and checks the result, and the keys
that must be refused.

    check_signing.py --build TREE [--build TREE...] --build-root DIR --unsigned DIST --unsigned-log LOG
                     --work DIR --unpack DIR

Each TREE is a Windows build tree whose cpack makes a zip of the release (the
64-bit and the 32-bit one), all of them in the folder --build-root, where
scripts/package, the command that makes the release, finds them; DIST is the
unsigned release it made (its zips, debug files and SHA256SUMS), LOG what it
printed. Made
here, under DIR and never kept elsewhere: a small certificate authority, a
code-signing certificate with its key, certificates that must be refused
(expired, not valid yet, for a web server, without extended key usage) and a
timestamp server on this machine's loopback, answered by `openssl ts`.

The checks, for every TAMLIN.exe of every zip, so that a release of one program
or of several is checked alike:
- the unsigned release says so, in a line a zip and in scripts/package's last
  line, and its programs carry no signature;
- the signed release, made by scripts/package: its last line says how many
  programs were signed, by whom and by which timestamp server; each program
  verifies against the throw-away authority
  and not against another one, carries the timestamp, is the unsigned build plus
  its signature (tools/compare_signed.py), and SHA256SUMS gives the signed files;
  each zip's guide names the publisher that signed it;
  a copy with one byte changed fails to verify;
- a signature without a timestamp stops verifying once the certificate has
  expired, a timestamped one does not;
- each refused key stops the signing with its reason and leaves every program as
  it was; through scripts/package the refusal is its one last line, "release not
  made: REASON; DIST is empty", without the build tools' failure lines, and no
  zip, debug file or SHA256SUMS of an earlier release is left in the dist
  folder: a key that cannot sign and a signing variable that is not one of ours
  (a misspelt name), or one of ours without TAMLIN_SIGN_PFX, are refused before
  anything is built, a timestamp server that does not answer while the zips are
  packed;
- the password was on no process's command line while openssl and osslsigncode
  ran (command_line_watch.py stands in for both and looks), and is in no output.
The signed zips are then unpacked into --unpack, each into a folder of its name,
for the runs under Wine.
"""

import argparse
import datetime
import json
import os
import shutil
import struct
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIGN = os.path.join(ROOT, "tools", "sign_release.py")
PACKAGE = os.path.join(ROOT, "scripts", "package")
COMPARE = os.path.join(ROOT, "tools", "compare_signed.py")
WATCH = os.path.join(HERE, "command_line_watch.py")
sys.path.insert(0, HERE)
import command_line_watch  # noqa: E402
from check_release import UNSIGNED_SAYS, expect, read, sha256, unpack_each, verdict  # noqa: E402
from signing_keys import PUBLISHER, Keys, TimestampServer, closed_port_url, must, run, stamp  # noqa: E402

SECURITY_DIRECTORY = 4          # index of the certificate table among the data directories


# --- the programs ----------------------------------------------------------------------

def security_directory(data):
    """(offset, size) of a program's certificate table; (0, 0) when it has none."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    return struct.unpack_from("<II", data, directories + 8 * SECURITY_DIRECTORY)


def files_of(dist, file_name):
    """{(zip name, entry name): bytes} of every file of that name in every zip of a
    dist folder."""
    found = {}
    for name in sorted(os.listdir(dist)):
        if name.endswith(".zip"):
            with zipfile.ZipFile(os.path.join(dist, name)) as z:
                for entry in z.namelist():
                    if os.path.basename(entry) == file_name:
                        found[(name, entry)] = z.read(entry)
    return found


def programs_of(dist):
    """{(zip name, entry name): bytes} of every TAMLIN.exe in every zip of a dist folder."""
    return files_of(dist, "TAMLIN.exe")


def verify(program, ca, *more):
    rc, out = run(["osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", ca, *more, "-in", program])
    return rc == 0 and "Signature verification: ok" in out, out


# --- the checks ------------------------------------------------------------------------

def shown_dist(dist):
    """The dist folder as scripts/package's last line names it."""
    return os.path.relpath(dist, ROOT) if dist.startswith(ROOT + os.sep) else dist


def check_unsigned(unsigned, dist, log, packs):
    print("--- the unsigned release")
    out = open(log, encoding="utf-8", errors="replace").read().splitlines()
    lines = [l for l in out if l.startswith("unsigned release: ")]
    expect(len(lines) == packs, f"its packing said so in one line a zip: {lines}")
    closing = f"release made in {shown_dist(os.path.abspath(dist))}: {packs} TAMLIN.exe, unsigned (TAMLIN_SIGN_PFX is not set)"
    expect(out[-1:] == [closing], f"scripts/package's last line says so: {out[-1:]}")
    for (zip_name, entry), data in unsigned.items():
        expect(security_directory(data) == (0, 0), f"{zip_name}:{entry} has no certificate table")


def signing_environment(work, pfx, password_file, timestamp_url=None, watch_log=None, more=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAMLIN_SIGN_")}
    if pfx:
        env["TAMLIN_SIGN_PFX"] = pfx
    env.update(more or {})
    if password_file:
        env["TAMLIN_SIGN_PASSWORD_FILE"] = password_file
    if timestamp_url:
        env["TAMLIN_SIGN_TIMESTAMP_URL"] = timestamp_url
    if watch_log:
        shim = os.path.join(work, "watch")
        os.makedirs(shim, exist_ok=True)
        for program in ("openssl", "osslsigncode"):
            link = os.path.join(shim, program)
            if not os.path.islink(link):
                os.symlink(WATCH, link)
        env["PATH"] = shim + os.pathsep + env["PATH"]
        env["TAMLIN_WATCH_LOG"] = watch_log
    return env


def package(build_root, dist, env):
    """scripts/package, making the release from the trees in build_root into
    dist; its exit status and output."""
    return run([PACKAGE], env=dict(env, TAMLIN_BUILD_ROOT=build_root, TAMLIN_DIST_DIR=dist), cwd=ROOT)


def check_signed(signed_dist, unsigned, keys, tsa, pack_rc, pack_out, work, packs):
    print("--- the signed release")
    expect(pack_rc == 0, "scripts/package made the signed release")
    lines = [l for l in pack_out.splitlines() if l.startswith("signed release: ")]
    expect(len(lines) == packs and all(PUBLISHER in l and tsa.url in l for l in lines),
           f"its packing said, a zip each, who signed and which server timestamped: {lines}")
    closing = (f"release made in {shown_dist(signed_dist)}: {packs} TAMLIN.exe signed by CN={PUBLISHER}, "
               f"SHA-256, timestamped by {tsa.url}")
    expect(pack_out.splitlines()[-1:] == [closing], f"its last line says so: {pack_out.splitlines()[-1:]}")
    signed = programs_of(signed_dist)
    expect(sorted(signed) == sorted(unsigned), f"the same programs as the unsigned release: {sorted(signed)}")
    for (zip_name, _), guide in files_of(signed_dist, "TAMLIN-guide.txt").items():
        text = guide.decode("utf-8")
        expect(f"This release is signed by {PUBLISHER}" in text and UNSIGNED_SAYS not in text,
               f"{zip_name}: its guide names the publisher that signed it, {PUBLISHER}")
    expect(tsa.requests == len(signed), f"the timestamp server was asked once a program ({tsa.requests})")
    sums = {}
    for line in read(os.path.join(signed_dist, "SHA256SUMS")).decode("ascii").splitlines():
        digest, name = line.split("  ", 1)
        sums.setdefault(name, set()).add(digest)
    listed = set().union(*sums.values()) if sums else set()
    zips = {n: sha256(read(os.path.join(signed_dist, n))) for n in os.listdir(signed_dist) if n.endswith(".zip")}
    debug = {n: sha256(read(os.path.join(signed_dist, n))) for n in os.listdir(signed_dist) if n.endswith(".debug")}
    expect(len(debug) == packs and listed == set(zips.values()) | {sha256(d) for d in signed.values()} | set(debug.values()),
           "SHA256SUMS gives the signed zips, the signed programs and the debug files, and nothing else")
    folder = os.path.join(work, "programs")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    written = []
    for index, key in enumerate(sorted(signed)):
        what = f"{key[0]}:{key[1]}"
        data, plain = signed[key], unsigned.get(key, b"")
        signed_path, plain_path = (os.path.join(folder, f"{index}-{kind}.exe") for kind in ("signed", "unsigned"))
        for path, content in ((signed_path, data), (plain_path, plain)):
            with open(path, "wb") as f:
                f.write(content)
        written.append((what, signed_path, plain_path))
        ok, out = verify(signed_path, keys.ca)
        expect(ok and f"Subject: /CN={PUBLISHER}" in out, f"{what} verifies against the throw-away CA")
        expect("Timestamp time:" in out and "Timestamp Server Signature verification: ok" in out,
               f"{what} carries a timestamp that verifies")
        ok, _ = verify(signed_path, keys.other_ca)
        expect(not ok, f"{what} does not verify against another CA")
        offset, size = security_directory(data)
        expect(offset == len(plain) + (-len(plain) % 8) and offset + size == len(data),
               f"{what}: its certificate table follows the unsigned build, on a multiple of 8 ({offset}, {size} bytes)")
        rc, out = run([sys.executable, COMPARE, signed_path, plain_path])
        expect(rc == 0, f"{what} unsigned again: {out.strip()}")
        # One byte of the code changed, well before the signature.
        spoiled = bytearray(data)
        spoiled[len(plain) // 2] ^= 0x01
        spoiled_path = os.path.join(folder, f"{index}-one-byte-changed.exe")
        with open(spoiled_path, "wb") as f:
            f.write(spoiled)
        ok, out = verify(spoiled_path, keys.ca)
        expect(not ok, f"{what} with byte {len(plain) // 2} changed fails to verify")
        rc, out = run([sys.executable, COMPARE, spoiled_path, plain_path])
        expect(rc == 1, f"... and is not the unsigned build plus a signature: {out.strip()}")
    return written


def check_without_timestamp(keys, plain_path, work):
    print("--- a signature without a timestamp")
    folder = os.path.join(work, "no-timestamp")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    program = os.path.join(folder, "TAMLIN.exe")
    shutil.copyfile(plain_path, program)
    # The password file as Notepad writes it, with a Windows line end.
    env = signing_environment(work, keys.good, keys.windows_password_file)
    rc, out = run([sys.executable, SIGN, program], env=env)
    expect(rc == 0 and "no timestamp" in out, f"signed without a timestamp server, password file with CRLF: {out.strip()}")
    ok, _ = verify(program, keys.ca)
    expect(ok, "it verifies while the certificate is valid")
    after = int((keys.leaf_end + datetime.timedelta(hours=1)).replace(tzinfo=datetime.timezone.utc).timestamp())
    ok, _ = verify(program, keys.ca, "-time", str(after))
    expect(not ok, "it no longer verifies an hour after the certificate's end")
    return after, out


def refusals(keys, work, plain_path, closed_url):
    """Every refused key, signed straight with the signing tool: (its outputs)."""
    print("--- keys that must be refused, each leaving the programs as they were")
    cases = [
        # what, key, password file, timestamp server, what the refusal must say
        ("a wrong password", keys.good, keys.wrong_password_file, None, "a wrong password"),
        ("not a PKCS#12 file", keys.not_pkcs12, keys.password_file, None, "not a PKCS#12 file"),
        ("no password file named", keys.good, None, None, "TAMLIN_SIGN_PASSWORD_FILE is not"),
        ("an expired certificate", keys.expired, keys.password_file, None, "expired on"),
        ("a certificate not valid yet", keys.future, keys.password_file, None, "not valid before"),
        ("a certificate for a web server", keys.web_server, keys.password_file, None,
         "not for code signing (extended key usage: TLS Web Server Authentication"),
        ("a certificate without extended key usage", keys.no_usage, keys.password_file, None,
         "not for code signing (extended key usage: none"),
        ("a timestamp server that does not answer", keys.good, keys.password_file, closed_url,
         "with a timestamp from " + closed_url),
        ("a second program that cannot be signed", keys.good, keys.password_file, None, "could not sign"),
    ]
    outputs = []
    plain = read(plain_path)
    for index, (what, pfx, password_file, url, reason) in enumerate(cases):
        folder = os.path.join(work, "refused", str(index))
        shutil.rmtree(folder, ignore_errors=True)
        programs = []
        for sub in ("win-a", "win-b"):
            os.makedirs(os.path.join(folder, sub))
            programs.append(os.path.join(folder, sub, "TAMLIN.exe"))
            shutil.copyfile(plain_path, programs[-1])
        if what.startswith("a second program"):
            with open(programs[1], "wb") as f:
                f.write(b"not a program\n")
        before = {p: read(p) for p in programs}
        rc, out = run([sys.executable, SIGN, *programs], env=signing_environment(work, pfx, password_file, url))
        outputs.append(out)
        message = next((l for l in out.splitlines() if l.startswith("cannot sign the release: ")), "")
        expect(rc == 1 and reason in message, f"{what}: {message or out.strip()}")
        left = sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, fs in os.walk(folder) for f in fs)
        expect(all(read(p) == before[p] for p in programs) and len(left) == len(programs),
               f"{what}: every program as it was, nothing else left: {left}")
    expect(read(plain_path) == plain, "the unsigned program itself untouched")
    return outputs


# The refusals through scripts/package: what, the key (None: none), its password
# file, the timestamp server, more variables, what the reason must say, and
# whether it comes before anything is built (then the refusal is all it prints).
BUILD_TOOL_FAILURES = ("CMake Error", "CPack Error", "FAILED:", "ninja: build stopped")


def check_refused_releases(build_root, keys, work, unsigned_dist, closed_url):
    print("--- a refusal stops the release in one line, and leaves nothing in the dist folder")
    cases = [
        ("an expired key", keys.expired, keys.password_file, None, {}, "expired on", True),
        ("a misspelt key variable", None, None, None, {"TAMLIN_SIGN_PXF": keys.good},
         "TAMLIN_SIGN_PXF: no such signing variable", True),
        ("a misspelt variable beside the key", keys.good, keys.password_file, None,
         {"TAMLIN_SIGN_TIMESTAMP_UR": "http://127.0.0.1:9/"}, "TAMLIN_SIGN_TIMESTAMP_UR: no such signing variable",
         True),
        ("the password file and timestamp server without the key", None, keys.password_file, closed_url, {},
         "TAMLIN_SIGN_PASSWORD_FILE and TAMLIN_SIGN_TIMESTAMP_URL are set but TAMLIN_SIGN_PFX is not", True),
        ("a timestamp server that does not answer while the zips are packed", keys.good, keys.password_file,
         closed_url, {}, f"with a timestamp from {closed_url}", False),
    ]
    outputs = []
    for index, (what, pfx, password_file, url, more, reason, before_build) in enumerate(cases):
        dist = os.path.join(work, "refused-release", str(index), "dist")
        shutil.rmtree(os.path.dirname(dist), ignore_errors=True)
        # An earlier release in the same folder, which must not stay behind as if it were this one.
        shutil.copytree(unsigned_dist, dist)
        started = time.monotonic()
        rc, out = package(build_root, dist, signing_environment(work, pfx, password_file, url, more=more))
        took = time.monotonic() - started
        outputs.append(out)
        lines = out.splitlines()
        last = lines[-1] if lines else ""
        expect(rc != 0 and last.startswith("release not made: ") and reason in last and
               last.endswith(f"; {shown_dist(dist)} is empty"), f"{what}: {last or out[-300:]}")
        expect(not [l for l in lines if l.startswith(BUILD_TOOL_FAILURES)],
               f"{what}: none of the build tools' failure lines ({', '.join(BUILD_TOOL_FAILURES)})")
        if before_build:
            expect(len(lines) == 1, f"{what}: refused before anything was built, in {took:.1f} s: "
                                    f"the refusal is all it printed ({len(lines)} lines)")
        expect(not os.listdir(dist), f"{what}: nothing left in the dist folder: {sorted(os.listdir(dist))}")
    return outputs


def check_command_lines(keys, watch_log):
    print("--- the password on no command line, in no output")
    starts = [json.loads(l) for l in open(watch_log)] if os.path.exists(watch_log) else []
    signs = [s for s in starts if s["program"] == "osslsigncode" and s["arguments"][:1] == ["sign"]]
    opened = [s for s in starts if s["program"] == "openssl" and s["arguments"][:1] == ["pkcs12"]]
    expect(signs and opened, f"the watch stood in for osslsigncode sign ({len(signs)}) and openssl pkcs12 ({len(opened)})")
    expect(all("-readpass" in s["arguments"] and s["arguments"][s["arguments"].index("-readpass") + 1] == "-"
               for s in signs), "osslsigncode reads the password from its standard input")
    expect(all("-ts" in s["arguments"] for s in signs), "the timestamp server is passed on to osslsigncode (-ts)")
    held = [h for s in starts for h in s["holders"]]
    expect(not held, f"no process had the password on its command line while they ran: {held}")
    # The watch would have seen it: a process that has it.
    # The decoy says when it runs: until its exec, its command line is still ours.
    decoy = subprocess.Popen([sys.executable, "-c", "import sys; print(flush=True); sys.stdin.read()", keys.password],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        decoy.stdout.readline()
        seen = command_line_watch.holders(keys.password.encode())
    finally:
        decoy.communicate(b"")
    expect([pid for pid, _ in seen] == [decoy.pid], f"the same look finds a process that has it: {seen}")


def check_no_password(keys, texts, folders, skip, files=()):
    secret = keys.password.encode()
    spoken = [i for i, t in enumerate(texts) if keys.password in t]
    expect(not spoken, f"the password is in no output of the packing and signing ({len(texts)} outputs)")
    written = [path for path in files if os.path.isfile(path) and secret in read(path)]
    for folder in folders:
        for d, _, files in os.walk(folder):
            if os.path.commonpath([d, skip]) == skip:
                continue
            for f in files:
                path = os.path.join(d, f)
                if not os.path.islink(path) and secret in read(path):
                    written.append(path)
    expect(not written, f"and in no file the packing wrote: {written}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, action="append")
    ap.add_argument("--build-root", required=True)
    ap.add_argument("--unsigned", required=True)
    ap.add_argument("--unsigned-log", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--unpack", required=True)
    args = ap.parse_args()
    builds, work = [os.path.abspath(b) for b in args.build], os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    unsigned = programs_of(args.unsigned)
    if not unsigned:
        raise SystemExit(f"no TAMLIN.exe in the zips of {args.unsigned}")
    check_unsigned(unsigned, args.unsigned, args.unsigned_log, len(builds))

    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None, microsecond=0)
    keys = Keys(os.path.join(work, "keys"), now)
    tsa = TimestampServer(keys, work)
    watch_log = os.path.join(work, "watch.log")
    signed_dist = os.path.join(work, "signed", "dist")
    try:
        # The key's files named from where scripts/package is started, as a
        # publisher would name them: the signing itself runs in the build folders.
        pack_rc, pack_out = package(os.path.abspath(args.build_root), signed_dist, signing_environment(
            work, os.path.relpath(keys.good, ROOT), os.path.relpath(keys.password_file, ROOT), tsa.url, watch_log))
        print(pack_out)
        programs = check_signed(signed_dist, unsigned, keys, tsa, pack_rc, pack_out, work, len(builds))
        check_command_lines(keys, watch_log)
        if not programs:
            raise SystemExit("no signed program to go on with")
        first_plain = programs[0][2]
        after, plain_out = check_without_timestamp(keys, first_plain, work)
        for what, signed_path, _ in programs:
            ok, _ = verify(signed_path, keys.ca, "-time", str(after))
            expect(ok, f"{what}, timestamped, still verifies then")
        closed = closed_port_url()
        outputs = refusals(keys, work, first_plain, closed)
        outputs += check_refused_releases(os.path.abspath(args.build_root), keys, work, args.unsigned, closed)
    finally:
        tsa.stop()
    check_no_password(keys, [pack_out, plain_out, *outputs],
                      [work, *(os.path.join(build, "cpack") for build in builds)], skip=keys.dir,
                      files=[os.path.join(build, "package.log") for build in builds])

    unpack_each(os.path.dirname(signed_dist), sorted({name for name, _ in programs_of(signed_dist)}), args.unpack)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
