#!/usr/bin/env python3
"""Signs every TAMLIN.exe of a release with the publisher's key, or says in one
line that the release stays unsigned.

    sign_release.py EXE...
    sign_release.py --check    the environment and the key only, signing nothing:
                               scripts/package asks before it builds anything

The key comes from the environment:

    TAMLIN_SIGN_PFX            the PKCS#12 file (certificate, its chain and the key);
                               unset or empty: nothing is signed
    TAMLIN_SIGN_PASSWORD_FILE  a file whose first line is the PKCS#12 file's password
    TAMLIN_SIGN_TIMESTAMP_URL  an RFC 3161 timestamp server, optional

Any other TAMLIN_SIGN_* variable is refused (a misspelt name would otherwise
leave the release unsigned, or signed without its timestamp, without a word), and
so is either of the last two without TAMLIN_SIGN_PFX: the caller meant to sign.

Each program gets an Authenticode signature with SHA-256 (osslsigncode). The
password is read here and handed to openssl and osslsigncode on their standard
input: never on a command line, which every user of the machine can read in
/proc, and never printed. Before anything is signed, the certificate beside the
key must be valid now and be for code signing (extended key usage codeSigning):
osslsigncode itself signs with an expired certificate or one made for a web
server. Every program is signed into a copy first; only when all of them are
signed do the copies take the programs' place, so a key or a server that fails
leaves every program as it was. Exit status 0 when signed or left unsigned, 1
when the key cannot sign; then the one line on standard error that begins
"cannot sign the release: " says why.
"""

import argparse
import datetime
import os
import re
import shutil
import subprocess
import sys

SIGNED_SUFFIX = ".signing"
# The program's name as the signature gives it, which Windows shows when it asks
# whether to run the program.
PROGRAM_NAME = "TAMLIN"
OPENSSL_DATE = "%b %d %H:%M:%S %Y %Z"
SIGNING_PREFIX = "TAMLIN_SIGN_"
KEY_VARIABLE = "TAMLIN_SIGN_PFX"
SIGNING_VARIABLES = (KEY_VARIABLE, "TAMLIN_SIGN_PASSWORD_FILE", "TAMLIN_SIGN_TIMESTAMP_URL")


class SigningError(Exception):
    pass


def password_line(path):
    """The password: the file's one line without its line end (Unix or Windows)."""
    try:
        with open(path, "rb") as f:
            text = f.read()
    except OSError as e:
        raise SigningError(f"TAMLIN_SIGN_PASSWORD_FILE: cannot read {path}: {e.strerror}")
    for end in (b"\r\n", b"\n"):
        if text.endswith(end):
            text = text[:-len(end)]
            break
    if b"\n" in text or b"\r" in text:
        raise SigningError(f"TAMLIN_SIGN_PASSWORD_FILE: {path} must hold the password alone, on one line")
    return text


def run(command, given):
    try:
        return subprocess.run(command, input=given, capture_output=True)
    except FileNotFoundError:
        raise SigningError(f"{command[0]} is not installed (scripts/packages.txt lists it)")


def run_with_password(command, password):
    """Runs command with the password as the one line of its standard input."""
    return run(command, password + b"\n")


def last_error(result):
    lines = [l for l in result.stderr.decode("utf-8", "replace").splitlines() if l.strip()]
    return lines[-1] if lines else f"exit status {result.returncode}"


def certificate_of_key(pfx, password):
    """The certificate that belongs to the key of pfx, as PEM text."""
    result = run_with_password(["openssl", "pkcs12", "-in", pfx, "-passin", "stdin",
                                "-nokeys", "-clcerts"], password)
    if result.returncode != 0:
        raise SigningError(f"TAMLIN_SIGN_PFX: cannot open {pfx} with the password of TAMLIN_SIGN_PASSWORD_FILE "
                        f"(a wrong password, or not a PKCS#12 file): {last_error(result)}")
    pem = result.stdout.decode("ascii", "replace")
    if pem.count("-----BEGIN CERTIFICATE-----") != 1:
        raise SigningError(f"TAMLIN_SIGN_PFX: {pfx} holds no single certificate for its key")
    return pem


def certificate_fields(pem):
    """Subject, start, end and extended key usages of a certificate."""
    result = run(["openssl", "x509", "-noout", "-nameopt", "RFC2253", "-subject",
                  "-startdate", "-enddate", "-ext", "extendedKeyUsage"], pem.encode("ascii"))
    if result.returncode != 0:
        raise SigningError(f"TAMLIN_SIGN_PFX: cannot read its certificate: {last_error(result)}")
    fields = {"usages": []}
    lines = result.stdout.decode("utf-8", "replace").splitlines()
    for i, line in enumerate(lines):
        if line.startswith("subject="):
            fields["subject"] = line[len("subject="):].strip()
        elif line.startswith("notBefore="):
            fields["start"] = datetime.datetime.strptime(line.split("=", 1)[1], OPENSSL_DATE)
        elif line.startswith("notAfter="):
            fields["end"] = datetime.datetime.strptime(line.split("=", 1)[1], OPENSSL_DATE)
        elif line.startswith("X509v3 Extended Key Usage") and i + 1 < len(lines):
            fields["usages"] = [u.strip() for u in lines[i + 1].split(",")]
    return fields


def check_certificate(fields, now):
    """Refuses a certificate that Windows would not take for signing a program now."""
    shown = "%Y-%m-%d %H:%M:%S UTC"
    if now < fields["start"]:
        raise SigningError(f"the certificate of TAMLIN_SIGN_PFX ({fields['subject']}) is not valid before "
                        f"{fields['start'].strftime(shown)}")
    if now > fields["end"]:
        raise SigningError(f"the certificate of TAMLIN_SIGN_PFX ({fields['subject']}) expired on "
                        f"{fields['end'].strftime(shown)}")
    if "Code Signing" not in fields["usages"]:
        usages = ", ".join(fields["usages"]) or "none"
        raise SigningError(f"the certificate of TAMLIN_SIGN_PFX ({fields['subject']}) is not for code signing "
                        f"(extended key usage: {usages}; it needs Code Signing)")


def common_name(subject):
    """The CN of an RFC 2253 subject ("CN=Example Ltd,O=Example Ltd,C=GB"): the
    name that Windows shows as a signed program's publisher."""
    for part in re.split(r"(?<!\\),", subject):
        key, _, value = part.partition("=")
        if key.strip().upper() == "CN":
            return value.strip().replace("\\,", ",")
    return subject


def check_variables(environment):
    """Refuses a signing variable that is none of ours, and ours without the key."""
    seen = sorted(name for name, value in environment.items() if name.startswith(SIGNING_PREFIX) and value)
    unknown = [name for name in seen if name not in SIGNING_VARIABLES]
    if unknown:
        raise SigningError(f"{', '.join(unknown)}: no such signing variable (set: {', '.join(seen)}; "
                           f"the signing reads {', '.join(SIGNING_VARIABLES)})")
    if seen and KEY_VARIABLE not in seen:
        verb = "is" if len(seen) == 1 else "are"
        raise SigningError(f"{' and '.join(seen)} {verb} set but {KEY_VARIABLE} is not: set {KEY_VARIABLE} to "
                           f"the publisher's key to sign, or unset {' and '.join(seen)} for an unsigned release")


def sign_all(programs, pfx, password, timestamp_url):
    """Signs each program into a copy beside it, then puts every copy in place."""
    copies = [p + SIGNED_SUFFIX for p in programs]
    try:
        for program, copy in zip(programs, copies):
            command = ["osslsigncode", "sign", "-pkcs12", pfx, "-readpass", "-", "-h", "sha256", "-n", PROGRAM_NAME]
            if timestamp_url:
                command += ["-ts", timestamp_url]
            command += ["-in", program, "-out", copy]
            result = run_with_password(command, password)
            if result.returncode != 0 or not os.path.isfile(copy):
                sys.stderr.write(result.stdout.decode("utf-8", "replace") + result.stderr.decode("utf-8", "replace"))
                raise SigningError(f"osslsigncode could not sign {program}"
                                + (f" with a timestamp from {timestamp_url}" if timestamp_url else ""))
        for program, copy in zip(programs, copies):
            shutil.copymode(program, copy)
            os.replace(copy, program)
    finally:
        for copy in copies:
            if os.path.exists(copy):
                os.remove(copy)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", action="store_true", help="check the environment and the key, sign nothing")
    ap.add_argument("--publisher-file", help="once signed, write the name of the signer there (its CN), as "
                                             "Windows shows it as the publisher")
    ap.add_argument("programs", nargs="*")
    args = ap.parse_args()
    if bool(args.check) == bool(args.programs):
        ap.error("EXE..., or --check alone")

    pfx = os.environ.get(KEY_VARIABLE, "")
    count = f"{len(args.programs)} TAMLIN.exe"
    password_file = os.environ.get("TAMLIN_SIGN_PASSWORD_FILE", "")
    timestamp_url = os.environ.get("TAMLIN_SIGN_TIMESTAMP_URL", "")
    try:
        check_variables(os.environ)
        if not pfx:
            print("unsigned release: TAMLIN_SIGN_PFX is not set" +
                  ("" if args.check else f", {count} left unsigned"))
            return 0
        if not os.path.isfile(pfx):
            raise SigningError(f"TAMLIN_SIGN_PFX: no such file {pfx}")
        if not password_file:
            raise SigningError("TAMLIN_SIGN_PFX is set but TAMLIN_SIGN_PASSWORD_FILE is not: "
                            "it names the file that holds the key's password")
        password = password_line(password_file)
        fields = certificate_fields(certificate_of_key(pfx, password))
        check_certificate(fields, datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None))
        if args.check:
            print(f"the key of TAMLIN_SIGN_PFX can sign: {fields['subject']}")
            return 0
        sign_all(args.programs, pfx, password, timestamp_url)
    except SigningError as e:
        print(f"cannot sign the release: {e}", file=sys.stderr)
        return 1
    when = (f"timestamped by {timestamp_url}" if timestamp_url else
            f"no timestamp: the signature is valid only until the certificate expires "
            f"({fields['end'].strftime('%Y-%m-%d')})")
    print(f"signed release: {count} signed by {fields['subject']}, SHA-256, {when}")
    if args.publisher_file:
        with open(args.publisher_file, "w", encoding="utf-8") as f:
            f.write(common_name(fields["subject"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
