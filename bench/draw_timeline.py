#!/usr/bin/env python3
"""Draws the update's timeline, docs/img/timeline.svg, from docs/img/timeline.csv.

One bar per phase of the direct and the bridged update as update_bench measured them
on the virtual clock: the phase's bound split into its parts (wire time, the
device's own time, the adapter's delivery, the design's pauses), and beside it the
time the phase took. Needs matplotlib (Debian: python3-matplotlib); scripts/test does
not run it, it only checks that the committed chart was drawn from the committed CSV.

    bench/draw_timeline.py [CSV [SVG]]     defaults: docs/img/timeline.csv, .svg
"""

import csv
import os
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PARTS = [("wire_ms", "wire time", "#4c72b0"), ("device_ms", "device's own time", "#dd8452"),
         ("delivery_ms", "adapter's delivery", "#55a868"), ("pauses_ms", "design's pauses", "#8c8c8c")]
TITLES = {"direct": "Direct update: one NorvikAlpha",
          "bridged": "Bridged update: NorvikAlpha with a NorvikBravo behind its bridge"}


def seconds(text):
    return float(text) / 1000.0


def ms_text(text):
    return f"{float(text):,.0f}".replace(",", " ")


def label(row):
    return f"{ms_text(row['taken_ms'])} ms (bound {ms_text(row['bound_ms'])} ms)"


def main(argv):
    csv_path = argv[0] if argv else os.path.join(ROOT, "docs", "img", "timeline.csv")
    svg_path = argv[1] if len(argv) > 1 else os.path.splitext(csv_path)[0] + ".svg"
    with open(csv_path, newline="") as f:
        rows = list(csv.DictReader(f))
    updates = [u for u in TITLES if any(r["update"] == u for r in rows)]

    plt.rcParams["svg.hashsalt"] = "tamlin-timeline"  # the same CSV gives the same file
    plt.rcParams["svg.fonttype"] = "none"  # text stays text
    plt.rcParams["font.size"] = 9
    counts = [sum(1 for r in rows if r["update"] == u) for u in updates]
    fig, axes = plt.subplots(len(updates), 1, figsize=(9, 0.42 * sum(counts) + 2.0), sharex=True,
                             gridspec_kw={"height_ratios": counts})
    if len(updates) == 1:
        axes = [axes]
    longest = max(max(seconds(r["taken_ms"]), seconds(r["bound_ms"])) for r in rows)
    for ax, update in zip(axes, updates):
        bars = [r for r in rows if r["update"] == update]
        ys = range(len(bars))
        left = [0.0] * len(bars)
        for key, name, colour in PARTS:
            widths = [seconds(r[key]) for r in bars]
            ax.barh([y - 0.17 for y in ys], widths, height=0.34, left=left, color=colour, label=name)
            left = [a + b for a, b in zip(left, widths)]
        ax.barh([y + 0.17 for y in ys], [seconds(r["taken_ms"]) for r in bars], height=0.34,
                color="white", edgecolor="black", hatch="///", linewidth=0.6, label="time taken")
        for y, r in zip(ys, bars):
            ax.text(max(seconds(r["taken_ms"]), seconds(r["bound_ms"])) + longest * 0.01, y, label(r),
                    va="center", fontsize=8)
        ax.set_yticks(list(ys))
        ax.set_yticklabels([r["bar"] for r in bars])
        ax.invert_yaxis()
        ax.set_title(TITLES[update], loc="left", fontsize=10)
        ax.grid(axis="x", linestyle=":", linewidth=0.5)
        ax.set_axisbelow(True)
        ax.set_xlim(0, longest * 1.45)
    axes[-1].set_xlabel("seconds on the virtual clock, exact 1 ms sleeps (upper bar: the bound and its parts; "
                        "lower bar: the time taken)")
    handles, names = axes[0].get_legend_handles_labels()
    fig.legend(handles, names, loc="lower center", ncol=len(names), fontsize=8, frameon=False)
    fig.tight_layout(rect=(0, 0.04, 1, 1))
    fig.savefig(svg_path, metadata={"Date": None,
                                    "Description": page.CHART_SOURCE + page.csv_digest(csv_path)})
    print(f"wrote {svg_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
