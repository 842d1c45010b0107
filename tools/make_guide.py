#!/usr/bin/env python3
"""Makes the technician's pages of the release zip from their sources: the guide,
docs/guide.md, and the acceptance page for the first real bench, docs/acceptance.md.

    make_guide.py SOURCE VERSION OUT.txt|OUT.html [--publisher NAME]

A source opens with its title, a heading starting "# For the technician" or "# On
the first bench", and the page is the whole file below it. The markers of the
blocks that programs write into it (the update times, the firmware table) are left
out. "<version>" becomes VERSION throughout. A source may say two things where
only the release knows which holds: between the lines "<!-- if signed -->",
"<!-- if unsigned -->" and "<!-- end if -->", the page keeps the first part, with
"<publisher>" made NAME, when --publisher names who signed the release (the
signing does so when it packs the zip), and the second part otherwise. Both forms
fail when the title or the table is missing or a row has the wrong number of
cells, so that an edit of the source cannot ship an empty or garbled page.

OUT.txt: plain text with Windows line ends, so that Notepad on any Windows shows it
as it is: the Markdown marks are dropped, a picture is named by its description,
and the table of messages becomes one block per message, since a table row of the
source is far wider than a text window.

OUT.html: one page that needs nothing beside it, made by Python-Markdown (Debian's
python3-markdown): the pictures are embedded as data: URIs, there is no script,
and its style sheet lays the page out for a small screen and for A4 paper. Fails
as well when a picture is not a PNG file in the source's own folder or below it.
"""

import base64
import html
import os
import re
import struct
import sys
import textwrap

TITLE_MARKS = ("# For the technician", "# On the first bench")
SIGNED, UNSIGNED, END = "<!-- if signed -->", "<!-- if unsigned -->", "<!-- end if -->"
WIDTH = 78
INDENT = "    "


class GuideError(Exception):
    pass


def release_form(source, version, publisher):
    """The source as this release says it: its version filled in, and of each part
    that depends on the signature, the one that holds."""
    out, keep, part = [], True, None
    for line in source.splitlines():
        mark = line.strip()
        if mark in (SIGNED, UNSIGNED, END):
            expected = {SIGNED: (None,), UNSIGNED: (SIGNED,), END: (UNSIGNED,)}[mark]
            if part not in expected:
                raise GuideError(f"{mark} where {' or '.join(m or 'no mark' for m in expected)} was to come first")
            part = None if mark == END else mark
            keep = part is None or (part == SIGNED) == bool(publisher)
            continue
        if keep:
            out.append(line.replace("<version>", version).replace("<publisher>", publisher or ""))
    if part is not None:
        raise GuideError(f"a part {part} without its {END}")
    return "\n".join(out) + "\n"


def guide_parts(source):
    """The guide's title and the lines below it, without the markers of the blocks
    that programs write into it (HTML comments on lines of their own)."""
    lines = source.splitlines()
    if not lines or not lines[0].startswith(TITLE_MARKS) or any(l.startswith("# ") for l in lines[1:]):
        raise GuideError(f"the page needs one title, on its first line, starting {' or '.join(map(repr, TITLE_MARKS))}")
    body = []
    for line in lines[1:]:
        if re.fullmatch(r"\s*<!--.*-->\s*", line) or (not line.strip() and body and not body[-1].strip()):
            continue
        body.append(line)
    return lines[0][2:].strip(), body


def plain(text):
    """Inline Markdown as plain text: code spans and emphasis lose their marks, and a
    picture, which text cannot show, is named by its description and sent to the
    HTML guide."""
    text = re.sub(r"!\[([^\]]*)\]\([^)]*\)", r"[Picture in TAMLIN-guide.html: \1]", text)
    text = re.sub(r"`([^`]*)`", r"\1", text)
    # Bold that spans two lines of the source leaves a mark on each: both go.
    text = re.sub(r"\*\*([^*]+)\*\*", r"\1", text).replace("**", "")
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


def guide_title(heading, version):
    # "For the technician: ..." reads on after the name: "TAMLIN 1.2 for the technician: ...".
    return f"TAMLIN {version} {heading[:1].lower()}{heading[1:]}".rstrip()


def table_row_groups(body):
    """The runs of consecutive table lines of the guide, each a list of rows."""
    groups, rows = [], []
    for line in body + [""]:
        if line.lstrip().startswith("|"):
            rows.append(line)
        elif rows:
            groups.append(rows)
            rows = []
    return groups


def make_guide(source, version):
    heading, body = guide_parts(source)
    title = guide_title(heading, version)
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
            # The blocks end with a blank line of their own.
            if n < len(body) and not body[n].strip():
                n += 1
            continue
        if line.startswith("#"):
            text = plain(line.lstrip("#").strip())
            out.extend([text, "-" * len(text)])
        else:
            out.append(plain(line.rstrip()))
        n += 1
    if tables == 0:
        raise GuideError("the guide holds no table of messages")
    while out and out[-1] == "":
        out.pop()
    return "\r\n".join(out) + "\r\n"


# --- The HTML guide ----------------------------------------------------------------

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# Screen first; a phone gets one card per message instead of a three-column table,
# paper gets A4 with no row or picture cut in two.
STYLE = """
html { -webkit-text-size-adjust: 100%; }
body { font: 16px/1.5 "Segoe UI", Tahoma, "DejaVu Sans", Arial, sans-serif; color: #1a1a1a;
       background: #fff; max-width: 52em; margin: 0 auto; padding: 1em 1.25em 3em; }
h1 { font-size: 1.55em; line-height: 1.25; margin: .3em 0 1em; padding-bottom: .3em;
     border-bottom: 3px solid #1f4e79; color: #1f4e79; }
code { font-family: Consolas, "DejaVu Sans Mono", monospace; font-size: .92em;
       background: #eef1f4; padding: 0 .2em; border-radius: 3px; }
ol { padding-left: 1.7em; }
li { margin-bottom: .9em; }
li > p { margin: .5em 0; }
figure { margin: .8em 0 1.2em; }
figure img { display: block; max-width: 100%; height: auto; border: 1px solid #9aa5b1; }
figcaption { font-size: .88em; color: #4a5560; margin-top: .3em; }
table { border-collapse: collapse; width: 100%; margin: 1em 0 1.5em; font-size: .94em; }
th, td { border: 1px solid #c3cad1; padding: .4em .55em; text-align: left; vertical-align: top;
         overflow-wrap: anywhere; }
thead th { background: #1f4e79; color: #fff; }
tbody tr:nth-child(even) { background: #f3f6f8; }
td:first-child { font-weight: 600; width: 30%; }
@media (max-width: 40em) {
  body { font-size: 15px; padding: .6em .8em 2em; }
  h1 { font-size: 1.35em; }
  table, tbody, tr, td { display: block; width: auto; }
  thead { display: none; }
  tr { border: 1px solid #c3cad1; border-radius: 4px; margin-bottom: .7em; }
  tbody tr:nth-child(even) { background: none; }
  td { border: 0; padding: .25em .6em; }
  td:first-child { width: auto; background: #1f4e79; color: #fff; border-radius: 3px 3px 0 0; }
  td + td::before { content: attr(data-label) ": "; font-weight: 600; }
}
@media print {
  @page { size: A4; margin: 15mm 14mm 16mm; }
  body { max-width: none; padding: 0; font-size: 10pt; }
  h1 { font-size: 16pt; }
  thead { display: table-header-group; }
  thead th { background: #dde3e9; color: #000; }
  tr, figure { break-inside: avoid; }
  h1, figcaption { break-after: avoid; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
}
"""

PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>{style}</style>
</head>
<body>
<h1>{title}</h1>
{content}
</body>
</html>
"""


def png_size(data, name):
    """Width and height of a PNG from its header chunk."""
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        raise GuideError(f"{name} is not a PNG file")
    return struct.unpack(">II", data[16:24])


def picture_uri(src, base_dir):
    """The PNG file that the source names, relative to its own folder, as a data: URI."""
    if re.match(r"[a-zA-Z][a-zA-Z0-9+.-]*:", src) or src.startswith("/") or ".." in src.split("/"):
        raise GuideError(f"picture {src}: only a file in the source's own folder or below can be embedded")
    path = os.path.join(base_dir, src)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise GuideError(f"picture {src}: {e.strerror}")
    width, height = png_size(data, src)
    return "data:image/png;base64," + base64.b64encode(data).decode("ascii"), width, height


def make_html(source, version, base_dir):
    try:
        import markdown
        from markdown.treeprocessors import Treeprocessor
    except ImportError:
        raise GuideError("the HTML guide needs Python-Markdown (Debian: python3-markdown)")
    import xml.etree.ElementTree as etree

    heading, body = guide_parts(source)
    groups = table_row_groups(body)
    if not groups:
        raise GuideError("the guide holds no table of messages")
    for rows in groups:
        table_blocks(rows)  # the same checks of its rows as for the text guide

    class Embed(Treeprocessor):
        """Each picture alone in its paragraph becomes a figure with its text as caption,
        embedded, with its size; each table cell gets its column's name for the phone
        layout."""

        def run(self, root):
            for parent in list(root.iter()):
                for n, p in enumerate(list(parent)):
                    if (p.tag == "p" and len(p) == 1 and p[0].tag == "img"
                            and not (p.text or "").strip() and not (p[0].tail or "").strip()):
                        img = p[0]
                        figure = etree.Element("figure")
                        img.tail = None
                        figure.append(img)
                        etree.SubElement(figure, "figcaption").text = img.get("alt", "")
                        figure.tail = p.tail
                        parent.remove(p)
                        parent.insert(n, figure)
            for img in root.iter("img"):
                uri, width, height = picture_uri(img.get("src", ""), base_dir)
                img.set("src", uri)
                img.set("width", str(width))
                img.set("height", str(height))
            for table in root.iter("table"):
                names = ["".join(th.itertext()).strip() for th in table.iter("th")]
                for tr in table.iter("tr"):
                    for name, td in zip(names, tr.findall("td")):
                        td.set("data-label", name)

    class Guide(markdown.Extension):
        def extendMarkdown(self, md):
            # After "unescape", so that the captions and labels are the final text.
            md.treeprocessors.register(Embed(md), "tamlin_embed", -10)

    # The source indents a list item's further paragraphs and pictures by three spaces,
    # the width of "1. ", as CommonMark reads them; Python-Markdown's default is four.
    converter = markdown.Markdown(extensions=["tables", Guide()], output_format="html", tab_length=3)
    content = converter.convert("\n".join(body))
    title = html.escape(guide_title(heading, version))
    return PAGE.format(title=title, style=STYLE, content=content)


def main(argv):
    publisher = None
    if len(argv) == 6 and argv[4] == "--publisher" and argv[5]:
        publisher = argv[5]
        argv = argv[:4]
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[3].strip(), file=sys.stderr)
        return 2
    _, source_path, version, out_path = argv
    with open(source_path, encoding="utf-8") as f:
        source = f.read()
    try:
        source = release_form(source, version, publisher)
        if out_path.endswith(".html"):
            guide = make_html(source, version, os.path.dirname(os.path.abspath(source_path)))
        else:
            guide = make_guide(source, version)
    except GuideError as e:
        print(f"make_guide.py: {source_path}: {e}", file=sys.stderr)
        return 1
    # Written as bytes: the line ends are the guide's own, whatever the platform.
    with open(out_path, "wb") as f:
        f.write(guide.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
