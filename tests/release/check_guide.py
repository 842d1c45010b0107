#!/usr/bin/env python3
"""Checks the HTML guide of the release zip in headless Chromium, as a technician's
browser shows it.

    check_guide.py --source docs/guide.md --guide TAMLIN-guide.html --out DIR

What the guide must show comes from its source, docs/guide.md, read here on its
own: its numbered steps, its pictures (the PNG files that it names, relative to
its folder, with their sizes from their own headers) and the first cell of each
row of its tables. The page is opened from its file, on a phone's screen (360 px wide)
and on A4 paper (print media), and fails unless

  - every picture is loaded with the PNG's own width and height, and its bytes are
    those of the source's file, in the source's order;
  - the tables have one row per row of the source's tables (the firmware, every
    message), in their order;
  - there are the steps, the paragraph on failed updates, no script, and no
    address outside the page;
  - nothing is requested but the page itself and its data: URIs (the browser's
    own record of every request of the page); the browser's proxy is a closed
    port of this machine, so that whatever a page asks for never leaves it;
  - no line is wider than the phone's screen or the paper;
  - printed, every page is A4.

The same browser then opens spoiled copies of the guide, one fault each (a
picture from outside, a cut picture, a missing row, ...), each of which must fail
its own check: a check that cannot fail proves nothing. DIR keeps what a person
looks at: first-page.png (what fits on the first A4 page, laid out for print),
small-screen.png (the first screen of a phone), guide.pdf, and Chromium's log.

Chromium is the one on PATH (Debian's chromium); it is driven over its DevTools
protocol on a pipe (--remote-debugging-pipe), with Python's standard library only.
"""

import argparse
import base64
import fcntl
import html.parser
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

# The sentence that opens the source's paragraph on failed updates.
FAILED_UPDATES = "A failed or interrupted update never reports"
# Phone: a small screen, in CSS pixels. Paper: what an A4 page leaves inside the
# guide's margins (15 mm top, 14 mm each side, 16 mm bottom), at 96 px an inch,
# laid out for print as Chromium prints it.
MM_PX = 96 / 25.4
PHONE = {"width": 360, "height": 740, "deviceScaleFactor": 1, "mobile": True}
PAPER = {"width": round((210 - 2 * 14) * MM_PX), "height": round((297 - 15 - 16) * MM_PX),
         "deviceScaleFactor": 1, "mobile": False}
A4_POINTS = (595.28, 841.89)
TIMEOUT_S = 60
# Never resolved (.invalid is reserved for that) and never reached: the proxy below.
OUTSIDE = "http://guide-check.invalid"
CLOSED_PROXY = "127.0.0.1:9"


# --- What the source says the guide holds -----------------------------------

def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise SystemExit("not a PNG file")
    return struct.unpack(">II", data[16:24])


def source_expectations(source_path):
    with open(source_path, encoding="utf-8") as f:
        # Everything below the title, which the page shows as its own.
        section = f.read().splitlines()[1:]
    # Each table: header, rule, then its rows (the firmware, the messages); each
    # row's first cell as the page shows it, every table's rows in the source's order.
    tables, rows = [], []
    for line in section + [""]:
        if line.strip().startswith("|"):
            rows.append(line.strip())
        elif rows:
            tables.append(rows)
            rows = []
    messages = []
    for table in tables:
        for row in table[2:]:
            first = re.split(r"(?<!\\)\|", row)[1].strip()
            messages.append(re.sub(r"`|\*\*", "", first).replace("\\|", "|"))
    base = os.path.dirname(os.path.abspath(source_path))
    pictures = []
    for alt, src in re.findall(r"!\[([^\]]*)\]\(([^)\s]+)\)", "\n".join(section)):
        with open(os.path.join(base, src), "rb") as f:
            data = f.read()
        pictures.append({"alt": alt, "src": src, "data": data, "size": list(png_size(data))})
    steps = sum(1 for l in section if re.match(r"\d+\. ", l))
    return {"messages": messages, "pictures": pictures, "steps": steps}


# --- What the file holds, before any browser ----------------------------------

class Sources(html.parser.HTMLParser):
    """Every address-carrying attribute of the page, and the images' sources."""

    ATTRIBUTES = {"src", "href", "srcset", "data", "poster", "action", "formaction", "background"}

    def __init__(self):
        super().__init__()
        self.addresses = []
        self.images = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in self.ATTRIBUTES and value is not None:
                self.addresses.append(value)
                if tag == "img" and name == "src":
                    self.images.append(value)


def embedded_bytes(uri):
    match = re.fullmatch(r"data:image/png;base64,([A-Za-z0-9+/=]*)", uri)
    if not match:
        return None
    try:
        return base64.b64decode(match.group(1), validate=True)
    except ValueError:
        return None


# --- Chromium over its DevTools pipe ------------------------------------------

class Browser:
    """One headless Chromium; commands and events as JSON, each ended by a NUL."""

    def __init__(self, work, log_path):
        chromium = shutil.which("chromium")
        if not chromium:
            raise SystemExit("chromium is not on PATH (Debian: apt-get install chromium)")
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=work)
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-extensions", "--hide-scrollbars", "--remote-debugging-pipe",
                f"--user-data-dir={self.profile}", f"--proxy-server={CLOSED_PROXY}",
                "--host-resolver-rules=MAP * ~NOTFOUND", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium's sandbox refuses to run as root

        def pipes_as_3_and_4():
            # Moved above 4 first: either pipe's own number may be 3 or 4.
            r = fcntl.fcntl(to_child_r, fcntl.F_DUPFD, 10)
            w = fcntl.fcntl(from_child_w, fcntl.F_DUPFD, 10)
            os.dup2(r, 3)
            os.dup2(w, 4)
            os.close(r)
            os.close(w)
            os.setsid()

        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, preexec_fn=pipes_as_3_and_4,
                                        close_fds=False)
        os.close(to_child_r)
        os.close(from_child_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.tabs = {}

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_child], [], [], left)[0]:
                raise SystemExit("Chromium did not answer in time")
            chunk = os.read(self.from_child, 1 << 20)
            if not chunk:
                raise SystemExit("Chromium closed its pipe (see its log)")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None):
        self.next_id += 1
        command = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            command["sessionId"] = session
        os.write(self.to_child, json.dumps(command).encode() + b"\0")
        deadline = time.monotonic() + TIMEOUT_S
        while True:
            message = self._read_message(deadline)
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise SystemExit(f"{method}: {message['error']}")
                return message["result"]
            self.events.append(message)

    def wait_event(self, method, session, since):
        """Waits for METHOD of SESSION among the events from index SINCE on."""
        deadline = time.monotonic() + TIMEOUT_S
        at = since
        while True:
            for e in self.events[at:]:
                if e.get("method") == method and e.get("sessionId") == session:
                    return
            at = len(self.events)
            self.events.append(self._read_message(deadline))

    def requests(self, session, since):
        return [e["params"]["request"]["url"] for e in self.events[since:]
                if e.get("method") == "Network.requestWillBeSent" and e.get("sessionId") == session]

    def close(self):
        try:
            self.call("Browser.close")
        except SystemExit:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)


# What the page shows, read in the page. A picture's natural size is the one it was
# decoded with; 0 when it did not load.
PAGE_FACTS = """(() => {
  const text = el => el.textContent.replace(/\\s+/g, ' ').trim();
  return {
    title: document.title,
    images: [...document.images].map(i => ({alt: i.alt, complete: i.complete,
                                             w: i.naturalWidth, h: i.naturalHeight})),
    rows: [...document.querySelectorAll('table tbody tr')].map(r => text(r.cells[0])),
    steps: document.querySelectorAll('body > ol > li').length,
    scripts: document.scripts.length,
    body: text(document.body),
    scrollWidth: document.documentElement.scrollWidth,
    clientWidth: document.documentElement.clientWidth,
  };
})()"""


def open_tab(browser, metrics, media):
    """A tab of its own for a view, reused for every page shown in that view."""
    target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    browser.call("Network.enable", session=session)
    browser.call("Page.enable", session=session)
    browser.call("Emulation.setDeviceMetricsOverride", metrics, session=session)
    browser.call("Emulation.setEmulatedMedia", {"media": media}, session=session)
    return session


def show(browser, session, url):
    """Loads URL in the tab; its facts and the addresses it requested."""
    since = len(browser.events)
    browser.call("Page.navigate", {"url": url}, session=session)
    browser.wait_event("Page.loadEventFired", session, since)
    facts = browser.call("Runtime.evaluate", {"expression": PAGE_FACTS, "returnByValue": True},
                         session=session)["result"]["value"]
    return facts, browser.requests(session, since)


# --- The checks ---------------------------------------------------------------

VIEWS = {"phone": (PHONE, "screen"), "paper": (PAPER, "print")}


def check_guide(browser, path, expected, out=None, views=("phone", "paper")):
    """The failed checks of the guide at PATH on each of VIEWS, by name, each with
    what was wrong."""
    failed = {}

    def expect(name, condition, what):
        if not condition:
            failed.setdefault(name, []).append(what)

    with open(path, encoding="utf-8") as f:
        source = f.read()
    sources = Sources()
    sources.feed(source)
    outside = [a for a in sources.addresses if not a.startswith(("data:", "#"))]
    expect("self-contained", not outside, f"addresses outside the page: {[a[:80] for a in outside]}")
    wanted = expected["pictures"]
    got = [embedded_bytes(s) for s in sources.images]
    expect("embedded", got == [p["data"] for p in wanted],
           f"{len(got)} embedded pictures, not the {len(wanted)} PNG files of the source in their order")

    url = "file://" + os.path.abspath(path)
    for view in views:
        metrics, media = VIEWS[view]
        if view not in browser.tabs:
            browser.tabs[view] = open_tab(browser, metrics, media)
        session = browser.tabs[view]
        facts, requests = show(browser, session, url)
        sizes = [[i["w"], i["h"]] for i in facts["images"]]
        expect("pictures", sizes == [p["size"] for p in wanted] and all(i["complete"] for i in facts["images"]),
               f"{view}: pictures loaded at {sizes}, the source's PNG files are {[p['size'] for p in wanted]}")
        expect("messages", facts["rows"] == expected["messages"],
               f"{view}: {len(facts['rows'])} rows, the source's tables have {len(expected['messages'])} rows"
               + "".join(f"; row {n + 1} is {r!r}, not {m!r}"
                         for n, (r, m) in enumerate(zip(facts["rows"], expected["messages"])) if r != m))
        expect("text", facts["steps"] == expected["steps"],
               f"{view}: {facts['steps']} steps, the source has {expected['steps']}")
        expect("text", FAILED_UPDATES in facts["body"], f"{view}: no paragraph on failed updates")
        expect("text", re.match(r"TAMLIN \S+ for the technician", facts["title"]) is not None,
               f"{view}: title {facts['title']!r}")
        expect("no script", facts["scripts"] == 0, f"{view}: {facts['scripts']} scripts")
        expect("fits", facts["scrollWidth"] <= metrics["width"],
               f"{view}: {facts['scrollWidth']} px wide, the {view} has {metrics['width']} px")
        requested = [u for u in requests if u != url and not u.startswith("data:")]
        expect("network", not requested, f"{view}: requested {[u[:80] for u in requested]}")
        if view == "paper":
            pdf = take(browser, session, out and os.path.join(out, "guide.pdf"), "Page.printToPDF",
                       {"preferCSSPageSize": True, "printBackground": True})
            boxes = [tuple(float(v) for v in m) for m in
                     re.findall(rb"/MediaBox \[0 0 ([\d.]+) ([\d.]+)\]", pdf)]
            expect("A4", boxes and all(abs(w - A4_POINTS[0]) < 1 and abs(h - A4_POINTS[1]) < 1 for w, h in boxes),
                   f"printed pages {boxes}, A4 is {A4_POINTS}")
        if out:
            name = {"phone": "small-screen.png", "paper": "first-page.png"}[view]
            take(browser, session, os.path.join(out, name), "Page.captureScreenshot", {"format": "png"})
    return failed


def take(browser, session, path, method, params):
    """What METHOD renders, kept in PATH unless PATH is None."""
    data = base64.b64decode(browser.call(method, params, session=session)["data"])
    if path:
        with open(path, "wb") as f:
            f.write(data)
    return data


# Each spoiled copy: what is done to the guide, and the check that must catch it.
def spoil_outside_picture(page):
    return page.replace("</h1>", f'</h1>\n<p><img src="{OUTSIDE}/picture.png" alt="from outside"></p>', 1)


def spoil_outside_style(page):
    # An address no attribute holds: only the record of requests can see it.
    return page.replace("</style>", f"body {{ background-image: url({OUTSIDE}/paper.png); }}</style>", 1)


def spoil_cut_picture(page):
    start = page.index("base64,") + len("base64,")
    end = page.index('"', start)
    half = start + (end - start) // 2 // 4 * 4
    return page[:half] + page[end:]


def spoil_undecodable_picture(page):
    uris = re.findall(r'src="(data:[^"]*)"', page)
    return page.replace(uris[0], "data:image/png;base64," + base64.b64encode(b"no picture").decode(), 1)


def spoil_other_picture(page):
    # A whole PNG, but the last one's in place of the first.
    uris = re.findall(r'src="(data:[^"]*)"', page)
    return page.replace(uris[0], uris[-1], 1)


def spoil_missing_row(page):
    end = page.rindex("</tr>") + len("</tr>")
    return page[:page.rindex("<tr>", 0, end)] + page[end:]


def spoil_letter_paper(page):
    return page.replace("size: A4;", "size: letter;", 1)


def spoil_script(page):
    return page.replace("</body>", "<script>document.title = document.title;</script>\n</body>", 1)


def spoil_wide_line(page):
    return page.replace("</h1>", "</h1>\n<pre>" + "Reconnect device please. " * 12 + "</pre>", 1)


SPOILS = [
    ("a picture from outside", spoil_outside_picture, "network", "phone"),
    ("a style that fetches from outside", spoil_outside_style, "network", "phone"),
    # The browser shows a PNG cut short as far as it goes, at its full size: only
    # the bytes tell.
    ("a picture cut in half", spoil_cut_picture, "embedded", "phone"),
    ("a picture that does not decode", spoil_undecodable_picture, "pictures", "phone"),
    ("another picture in the first one's place", spoil_other_picture, "pictures", "phone"),
    ("the last message's row left out", spoil_missing_row, "messages", "phone"),
    ("a script", spoil_script, "no script", "phone"),
    ("a line wider than a phone", spoil_wide_line, "fits", "phone"),
    ("pages of US letter", spoil_letter_paper, "A4", "paper"),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--guide", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    expected = source_expectations(args.source)
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    started = time.monotonic()
    browser = Browser(args.out, os.path.join(args.out, "chromium.log"))
    problems = 0
    try:
        print(f"--- {args.guide} in {browser.call('Browser.getVersion')['product']}")
        failed = check_guide(browser, args.guide, expected, args.out)
        for name, whats in failed.items():
            for what in whats:
                print(f"  FAIL  {name}: {what}")
        if not failed:
            print(f"  ok    {len(expected['pictures'])} pictures at their own size, "
                  f"{len(expected['messages'])} table rows, {expected['steps']} steps, no script, "
                  "nothing requested from outside, fits a phone and A4")
        problems += bool(failed)

        print("--- spoiled copies, each must fail its check")
        with open(args.guide, encoding="utf-8") as f:
            page = f.read()
        for n, (what, spoil, check, view) in enumerate(SPOILS):
            path = os.path.join(args.out, f"spoiled-{n}.html")
            spoiled = spoil(page)
            if spoiled == page:
                print(f"  FAIL  {what}: the guide has nothing this fault could change")
                problems += 1
                continue
            with open(path, "w", encoding="utf-8") as f:
                f.write(spoiled)
            # One view, where the fault shows, is enough.
            caught = check_guide(browser, path, expected, views=(view,))
            ok = check in caught
            print(f"  {'ok  ' if ok else 'FAIL'}  {what}: "
                  + (f"{check} fails ({caught[check][0]})" if ok else f"{check} passes; failed: {sorted(caught)}"))
            problems += not ok
            if ok:
                os.remove(path)
    finally:
        browser.close()
    print(f"kept in {args.out}: {sorted(f for f in os.listdir(args.out) if not f.startswith('spoiled'))}"
          f" ({time.monotonic() - started:.1f} s)")
    print("FAIL" if problems else "PASS")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
