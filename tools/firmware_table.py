#!/usr/bin/env python3
"""Prints the table of the built-in firmware for the technician's guide, made from
the rows of tools/packages.txt, as the marked block that bench/page.py puts into
docs/guide.md (and, with --check, compares with it):

    tools/firmware_table.py | bench/page.py docs/guide.md
    tools/firmware_table.py | bench/page.py docs/guide.md --check

For each package: its model, its version as the About box lists it, the devices it
is for as their ID line shows them (H and B), and the firmware version their ID
line shows once it is installed and started (S); then a sentence that ties the
two versions together with the first row's, and says when the new S shows.
"""

import sys
import textwrap

import make_images

BLOCK = "firmware table"


def table(rows):
    lines = [f"<!-- {BLOCK}: written by tools/firmware_table.py, do not edit by hand -->", "",
             "| Model | Version in About | For the devices whose ID line shows | ID line once updated |",
             "|---|---|---|---|"]
    for model, version, hw_id, b_code, s_version, _image in rows:
        lines.append(f"| {model} | {version.upper()} | H:{hw_id:04X} B:{b_code:04X} | S:{s_version:04X} |")
    model, version, _hw_id, _b_code, s_version, _image = rows[0]
    lines += ["", textwrap.fill("A device gets the firmware whose H and B its ID line shows. The version in "
                                f"About is the firmware that the ID line then shows as S: {model} "
                                f"{version.upper()} in About is S:{s_version:04X} in the ID line. The ID line "
                                "of the update itself still shows the S the device had: the new firmware "
                                "starts only when the update is done, so the new S shows the next time the "
                                "device is connected.", 84)]
    return "\n".join(lines + ["", f"<!-- end of {BLOCK} -->", ""])


def main(argv):
    if len(argv) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    sys.stdout.write(table(make_images.package_rows()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
