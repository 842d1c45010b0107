#!/usr/bin/env python3
"""Puts written figures into a page (docs/performance.md, docs/guide.md), between the
markers of each block.

A block begins with "<!-- NAME: written by PROGRAM, do not edit by hand -->" and ends
with "<!-- end of NAME -->"; the program that measured the figures prints whole
blocks, markers included, and this script replaces the block of the same name in the
page. The rest of the page is kept as it is.

    page.py PAGE < BLOCKS            put the blocks read from stdin into PAGE
    page.py PAGE --check < BLOCKS    exit 1, with a diff, when PAGE differs from them
    page.py --chart-check SVG CSV    exit 1 unless SVG was drawn from this CSV

bench/draw_timeline.py records the SHA-256 of the CSV that it drew in the chart's
description, which --chart-check compares with the committed CSV.
"""

import difflib
import hashlib
import re
import sys

BLOCK = re.compile(r"<!-- (?P<name>[^:\n]+): written by [^\n]*?, do not edit by hand -->\n"
                   r".*?<!-- end of (?P=name) -->\n", re.S)
CHART_SOURCE = "drawn from timeline.csv, sha256 "


def blocks_of(text):
    """The blocks of a text by name, in order."""
    return {m.group("name"): m.group(0) for m in BLOCK.finditer(text)}


def place(page, blocks):
    """The page with each block put in place of the one of the same name; a block
    that the page lacks is an error, so a renamed block cannot go stale unseen."""
    for name, block in blocks.items():
        found = [m for m in BLOCK.finditer(page) if m.group("name") == name]
        if len(found) != 1:
            raise SystemExit(f"page.py: the page has {len(found)} blocks named {name!r}, not 1")
        m = found[0]
        page = page[:m.start()] + block + page[m.end():]
    return page


def csv_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def chart_check(svg_path, csv_path):
    with open(svg_path) as f:
        svg = f.read()
    digest = csv_digest(csv_path)
    if CHART_SOURCE + digest in svg:
        return 0
    print(f"{svg_path} was not drawn from the committed {csv_path}: redraw it with bench/draw_timeline.py")
    return 1


def main(argv):
    if len(argv) == 3 and argv[0] == "--chart-check":
        return chart_check(argv[1], argv[2])
    if len(argv) not in (1, 2) or (len(argv) == 2 and argv[1] != "--check"):
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    path = argv[0]
    blocks = blocks_of(sys.stdin.read())
    if not blocks:
        raise SystemExit("page.py: no block on stdin")
    with open(path) as f:
        page = f.read()
    new = place(page, blocks)
    if len(argv) == 2:
        if new == page:
            return 0
        sys.stdout.writelines(difflib.unified_diff(page.splitlines(True), new.splitlines(True),
                                                   path + " (committed)", path + " (measured now)"))
        print(f"{path} differs from what was measured: refresh it with bench/refresh_page.sh")
        return 1
    with open(path, "w") as f:
        f.write(new)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
