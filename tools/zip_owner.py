#!/usr/bin/env python3
"""Gives every entry of a zip the owner and group 0, in place.

    zip_owner.py ZIP

The zip writer (CPack's, libarchive) records the packer's user and group id of
each file in the Unix field of the entry's extra data (Info-ZIP's "ux", 0x7875),
in the local header and in the central directory, so that the same files packed
by two users give two zips. Only those ids are rewritten, with zeros of the same
width: no length, offset or checksum of the zip changes, and its other bytes stay
as they are. Fails on what is not a plain zip (a zip64, an archive split in
parts, an extra field that runs past its end) and on the older Unix fields, which
hold ids too and are not rewritten.
"""

import struct
import sys

EOCD = b"PK\x05\x06"
CENTRAL = b"PK\x01\x02"
LOCAL = b"PK\x03\x04"
UX = 0x7875         # version 1, uid size, uid, gid size, gid
UX_OLDER = (0x5855, 0x7855)


class ZipError(Exception):
    pass


def zero_ids(data, start, length):
    """Zeroes the ids in the extra fields of data[start:start + length]; returns how many."""
    end = start + length
    at = start
    count = 0
    while at + 4 <= end:
        tag, size = struct.unpack_from("<HH", data, at)
        body = at + 4
        if body + size > end:
            raise ZipError(f"an extra field at {at} runs past its end")
        if tag in UX_OLDER:
            raise ZipError(f"an older Unix field (0x{tag:04x}) at {at}")
        if tag == UX and size >= 1:
            if data[body] != 1:
                raise ZipError(f"unknown version {data[body]} of the Unix field at {at}")
            p = body + 1
            for _ in ("uid", "gid"):
                width = data[p]
                if p + 1 + width > body + size:
                    raise ZipError(f"the Unix field at {at} is cut short")
                data[p + 1:p + 1 + width] = bytes(width)
                p += 1 + width
            count += 1
        at = body + size
    return count


def zero_owner(data):
    eocd = data.rfind(EOCD)
    if eocd < 0:
        raise ZipError("no end of central directory")
    disk, cd_disk, _, entries, cd_size, cd_offset = struct.unpack_from("<HHHHII", data, eocd + 4)
    if disk or cd_disk or entries == 0xFFFF or cd_offset == 0xFFFFFFFF:
        raise ZipError("a zip64 or a split archive")
    at = cd_offset
    fields = 0
    for _ in range(entries):
        if data[at:at + 4] != CENTRAL:
            raise ZipError(f"no central directory entry at {at}")
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
        local = struct.unpack_from("<I", data, at + 42)[0]
        fields += zero_ids(data, at + 46 + name_len, extra_len)
        if data[local:local + 4] != LOCAL:
            raise ZipError(f"no local header at {local}")
        local_name, local_extra = struct.unpack_from("<HH", data, local + 26)
        fields += zero_ids(data, local + 30 + local_name, local_extra)
        at += 46 + name_len + extra_len + comment_len
    return entries, fields


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        data = bytearray(f.read())
    try:
        entries, fields = zero_owner(data)
    except ZipError as e:
        print(f"zip_owner.py: {argv[1]}: {e}", file=sys.stderr)
        return 1
    with open(argv[1], "wb") as f:
        f.write(data)
    print(f"zip_owner.py: {argv[1]}: owner and group 0 in {fields} fields of {entries} entries")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
