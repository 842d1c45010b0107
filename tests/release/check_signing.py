#!/usr/bin/env python3
"""Signs the release with a throw-away key and checks the result, and the keys
that must be refused.

    check_signing.py --build TREE [--build TREE...] --unsigned DIST --unsigned-log LOG --work DIR --unpack DIR

Each TREE is a Windows build tree whose cpack makes a zip of the release (the
64-bit and the 32-bit one), packed one after the other into the same folder;
DIST is the unsigned release they made (its zips and SHA256SUMS), LOG what that
packing printed. Made
here, under DIR and never kept elsewhere: a small certificate authority, a
code-signing certificate with its key, certificates that must be refused
(expired, not valid yet, for a web server, without extended key usage) and a
timestamp server on this machine's loopback, answered by `openssl ts`.

The checks, for every TAMLIN.exe of every zip, so that a release of one program
or of several is checked alike:
- the unsigned release says so and its programs carry no signature;
- the signed release: each program verifies against the throw-away authority
  and not against another one, carries the timestamp, is the unsigned build plus
  its signature (tools/compare_signed.py), and SHA256SUMS gives the signed files;
  a copy with one byte changed fails to verify;
- a signature without a timestamp stops verifying once the certificate has
  expired, a timestamped one does not;
- each refused key stops the signing with its reason and leaves every program as
  it was; through cpack, it leaves no zip and no SHA256SUMS in the dist folder;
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
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIGN = os.path.join(ROOT, "tools", "sign_release.py")
COMPARE = os.path.join(ROOT, "tools", "compare_signed.py")
WATCH = os.path.join(HERE, "command_line_watch.py")
sys.path.insert(0, HERE)
import command_line_watch  # noqa: E402
from check_release import expect, read, sha256, unpack_each, verdict  # noqa: E402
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


def programs_of(dist):
    """{(zip name, entry name): bytes} of every TAMLIN.exe in every zip of a dist folder."""
    found = {}
    for name in sorted(os.listdir(dist)):
        if name.endswith(".zip"):
            with zipfile.ZipFile(os.path.join(dist, name)) as z:
                for entry in z.namelist():
                    if os.path.basename(entry) == "TAMLIN.exe":
                        found[(name, entry)] = z.read(entry)
    return found


def verify(program, ca, *more):
    rc, out = run(["osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", ca, *more, "-in", program])
    return rc == 0 and "Signature verification: ok" in out, out


# --- the checks ------------------------------------------------------------------------

def check_unsigned(unsigned, log, packs):
    print("--- the unsigned release")
    lines = [l for l in open(log, encoding="utf-8", errors="replace").read().splitlines()
             if l.startswith("unsigned release: ")]
    expect(len(lines) == packs, f"its packing said so in one line a zip: {lines}")
    for (zip_name, entry), data in unsigned.items():
        expect(security_directory(data) == (0, 0), f"{zip_name}:{entry} has no certificate table")


def signing_environment(work, pfx, password_file, timestamp_url=None, watch_log=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAMLIN_SIGN_")}
    env["TAMLIN_SIGN_PFX"] = pfx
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


def cpack(build, dist, env):
    return run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"),
                "-D", f"CPACK_OUTPUT_FILE_PREFIX={dist}"], env=env, cwd=build)


def check_signed(signed_dist, unsigned, keys, tsa, pack_rc, pack_out, work, packs):
    print("--- the signed release")
    expect(pack_rc == 0, "cpack made the signed release")
    lines = [l for l in pack_out.splitlines() if l.startswith("signed release: ")]
    expect(len(lines) == packs and all(PUBLISHER in l and tsa.url in l for l in lines),
           f"its packing said, a zip each, who signed and which server timestamped: {lines}")
    signed = programs_of(signed_dist)
    expect(sorted(signed) == sorted(unsigned), f"the same programs as the unsigned release: {sorted(signed)}")
    expect(tsa.requests == len(signed), f"the timestamp server was asked once a program ({tsa.requests})")
    sums = {}
    for line in read(os.path.join(signed_dist, "SHA256SUMS")).decode("ascii").splitlines():
        digest, name = line.split("  ", 1)
        sums.setdefault(name, set()).add(digest)
    listed = set().union(*sums.values()) if sums else set()
    zips = {n: sha256(read(os.path.join(signed_dist, n))) for n in os.listdir(signed_dist) if n.endswith(".zip")}
    expect(listed == set(zips.values()) | {sha256(d) for d in signed.values()},
           "SHA256SUMS gives the signed zips and the signed programs, and nothing else")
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


def check_refused_release(build, keys, work, unsigned_dist):
    print("--- a refused key stops the release")
    dist = os.path.join(work, "refused-release", "dist")
    shutil.rmtree(os.path.dirname(dist), ignore_errors=True)
    # An earlier release in the same folder, which must not stay behind as if it were this one.
    shutil.copytree(unsigned_dist, dist)
    rc, out = cpack(build, dist, signing_environment(work, keys.expired, keys.password_file))
    expect(rc != 0 and "cannot sign the release: " in out and "expired on" in out,
           "cpack stops with the reason: " + next((l for l in out.splitlines() if "cannot sign" in l), out[-300:]))
    expect(not [n for n in os.listdir(dist) if n.endswith(".zip") or n == "SHA256SUMS"],
           f"no zip and no SHA256SUMS left in the dist folder: {sorted(os.listdir(dist))}")
    return out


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


def check_no_password(keys, texts, folders, skip):
    secret = keys.password.encode()
    spoken = [i for i, t in enumerate(texts) if keys.password in t]
    expect(not spoken, f"the password is in no output of the packing and signing ({len(texts)} outputs)")
    written = []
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
    check_unsigned(unsigned, args.unsigned_log, len(builds))

    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None, microsecond=0)
    keys = Keys(os.path.join(work, "keys"), now)
    tsa = TimestampServer(keys, work)
    watch_log = os.path.join(work, "watch.log")
    signed_dist = os.path.join(work, "signed", "dist")
    try:
        # One pack after the other: the last one's SHA256SUMS lists every zip.
        pack_rc, pack_out = 0, ""
        for build in builds:
            rc, out = cpack(build, signed_dist, signing_environment(
                work, keys.good, keys.password_file, tsa.url, watch_log))
            print(out)
            pack_rc, pack_out = pack_rc or rc, pack_out + out
        programs = check_signed(signed_dist, unsigned, keys, tsa, pack_rc, pack_out, work, len(builds))
        check_command_lines(keys, watch_log)
        if not programs:
            raise SystemExit("no signed program to go on with")
        first_plain = programs[0][2]
        after, plain_out = check_without_timestamp(keys, first_plain, work)
        for what, signed_path, _ in programs:
            ok, _ = verify(signed_path, keys.ca, "-time", str(after))
            expect(ok, f"{what}, timestamped, still verifies then")
        outputs = refusals(keys, work, first_plain, closed_port_url())
        refused_out = check_refused_release(builds[0], keys, work, args.unsigned)
    finally:
        tsa.stop()
    check_no_password(keys, [pack_out, plain_out, refused_out, *outputs],
                      [work, *(os.path.join(build, "cpack") for build in builds)], skip=keys.dir)

    unpack_each(os.path.dirname(signed_dist), sorted({name for name, _ in programs_of(signed_dist)}), args.unpack)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
