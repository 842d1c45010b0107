#!/usr/bin/env python3
"""Makes the technician's guide of the release zip from README.md's technician section.

    make_guide.py README.md VERSION OUT.txt

The section is the one whose heading starts "## For the technician"; it ends at the
next heading of the same level. The guide is plain text with Windows line ends, so
that Notepad on any Windows shows it as it is: the Markdown marks are dropped, and
the table of messages becomes one block per message, since a table row of the
README is far wider than a text window. Fails when the section or its table is
missing or a row has the wrong number of cells, so that a README edit cannot ship
an empty or garbled guide.
"""

import re
import sys
import textwrap

SECTION_MARK = "## For the technician"
WIDTH = 78
INDENT = "    "


class GuideError(Exception):
    pass


def technician_section(readme):
    lines = readme.splitlines()
    starts = [n for n, l in enumerate(lines) if l.startswith(SECTION_MARK)]
    if len(starts) != 1:
        raise GuideError(f"README.md needs exactly one heading starting {SECTION_MARK!r}")
    start = starts[0]
    end = next((n for n in range(start + 1, len(lines)) if lines[n].startswith("## ")), len(lines))
    return lines[start][3:].strip(), lines[start + 1:end]


def plain(text):
    """Inline Markdown as plain text: code spans and emphasis lose their marks."""
    text = re.sub(r"`([^`]*)`", r"\1", text)
    text = re.sub(r"\*\*([^*]+)\*\*", r"\1", text)
    return text.replace("\\|", "|")


def cells(row):
    # A "|" inside a cell is written "\|" in Markdown.
    parts = re.split(r"(?<!\\)\|", row.strip())
    if parts[:1] == [""]:
        parts = parts[1:]
    if parts[-1:] == [""]:
        parts = parts[:-1]
    return [plain(p.strip()) for p in parts]


def table_blocks(rows):
    """One block per row: the first cell as its title, the others under their headers."""
    header = cells(rows[0])
    if len(rows) < 3 or not re.fullmatch(r"\|?(\s*:?-+:?\s*\|)*\s*:?-+:?\s*\|?", rows[1].strip()):
        raise GuideError("the technician's table needs a header, a rule and at least one row")
    label_width = max(len(h) for h in header[1:]) + 2
    out = []
    for row in rows[2:]:
        values = cells(row)
        if len(values) != len(header):
            raise GuideError(f"{len(values)} cells where the header has {len(header)}: {row}")
        out.append(values[0])
        for name, value in zip(header[1:], values[1:]):
            label = f"{name}:".ljust(label_width)
            out.extend(textwrap.wrap(value, WIDTH, initial_indent=INDENT + label,
                                     subsequent_indent=INDENT + " " * label_width))
        out.append("")
    return out


def make_guide(readme, version):
    heading, body = technician_section(readme)
    # "For the technician: ..." reads on after the name: "TAMLIN 1.2 for the technician: ...".
    title = f"TAMLIN {version} {heading[:1].lower()}{heading[1:]}".rstrip()
    out = [title, "=" * len(title), ""]
    n = 0
    while n < len(body) and not body[n].strip():
        n += 1
    tables = 0
    while n < len(body):
        line = body[n]
        if line.lstrip().startswith("|"):
            rows = []
            while n < len(body) and body[n].lstrip().startswith("|"):
                rows.append(body[n])
                n += 1
            out.extend(table_blocks(rows))
            tables += 1
            continue
        if line.startswith("#"):
            text = plain(line.lstrip("#").strip())
            out.extend([text, "-" * len(text)])
        else:
            out.append(plain(line.rstrip()))
        n += 1
    if tables == 0:
        raise GuideError("the technician's section holds no table of messages")
    while out and out[-1] == "":
        out.pop()
    return "\r\n".join(out) + "\r\n"


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    _, readme_path, version, out_path = argv
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    try:
        guide = make_guide(readme, version)
    except GuideError as e:
        print(f"make_guide.py: {readme_path}: {e}", file=sys.stderr)
        return 1
    # Written as bytes: the line ends are the guide's own, whatever the platform.
    with open(out_path, "wb") as f:
        f.write(guide.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
