#!/usr/bin/env python3
"""Times bridged updates of the real TAMLIN.exe under Wine on the real clock, and
measures its CPU time against floor.exe, the floor of the design's own work in
the same update.

The runs alternate, floor first and last: floor, program, floor, program, ...,
floor, each in a Wine desktop of its own, in the same Xvfb, Wine prefix and
stand-in FTD2XX.dll, both started and watched by the end-to-end driver with the
same steps (start, wait for "Update another device?", press No, wait for the
exit). Each program run is set against the floor runs before and after it, so
that a load of the machine that changes steadily weighs on both alike.

- the program: from the stand-in's final report comes the wall time of the
  bridged update, from the adapter's first open to the arrival of the closing
  frame at the device on the line, against the link's bound of the same span
  (update_bench --span);
- the floor: floor.exe (bench/wine/rhythm_floor.cpp) does the same traffic, the
  same log writes and the same paint, with nothing of the program's own code.

Meanwhile this script polls, every POLL_S, the stand-in's report and the CPU time
of each thread of the process (/proc/PID/task/*/schedstat, to the nanosecond) and
of the prefix's wineserver. A window is a device's programming, from the first
report that shows a written block to the first that shows all; the stand-in
writes its report at those two milestones and at the end only (the caller sets
TAMLIN_SIM_REPORT_EVERY_MS=0), and each report carries the time spent inside its
exports so far, which is taken out of the worker's CPU time. In each window:

- CPU: the process's share of one core, with and without the stand-in's time;
- the GUI thread (the process's first thread) and the worker (the busiest other
  one) apart; the window ratio is the program's share without the stand-in over
  the floor's (the mean of the floor runs before and after, same window);
- the paint: the GUI thread's CPU time over the repaints that the design asks for
  in the window (one per percent of progress).

    wine_measure.py --program TAMLIN.exe --driver tamlin_driver.exe --floor floor.exe \
                    --report FILE --bound-ms MS --cores LIST [--runs N] [--page docs/performance.md]

--cores names the cores that the Wine programs run on (taskset); the prefix's
wineserver must have been started on them too, and this script itself should run
elsewhere. With --page, the figures go into the page's "wine figures" block
(bench/page.py). WINEPREFIX, DISPLAY, TAMLIN_SIM_REPORT (the report's Windows
path), TAMLIN_SIM_REPORT_EVERY_MS and TAMLIN_FLOOR_IMAGES must be set by the
caller (bench/wine_measure.sh does it). Exit code 0 when the targets are met, 1
when one is missed, 2 when a run did not complete.
"""

import argparse
import datetime
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page  # noqa: E402

POLL_S = 0.02
FIND_LIMIT_S = 60
RUN_LIMIT_S = 420
BLOCKS = 224               # blocks of a built-in image (223 'W' and the 'V')
IMAGE_FRAMES = 226         # S, E, the 223 'W' and V: the frames of a programming pass
REPAINTS_PER_PASS = 100    # the design repaints the window once per percent
RATIO_TARGET = 1.10        # the update's wall time over the link's bound
CPU_RATIO_TARGET = 1.10    # the median window ratio, the stand-in counted apart
PROGRAM_NAME = "TAMLIN.exe"
FLOOR_NAME = "floor.exe"
DEVICES = ("bravo", "alpha")  # in the order programmed: behind the bridge, then on the line
BLOCK = "wine figures"
DRIVER_STEPS = ["box", "Update done o.k.", "Update another device?", str(RUN_LIMIT_S - 60),
                "press", "no", "exit", "0", "30"]


def winpath(path):
    return "Z:" + os.path.realpath(path).replace("/", "\\")


def prefix_of(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            for item in f.read().split(b"\0"):
                if item.startswith(b"WINEPREFIX="):
                    return os.path.realpath(item[len(b"WINEPREFIX="):].decode())
    except OSError:
        pass
    return None


def find_process(comm, prefix):
    """The process of this prefix whose name is comm (another run's stays apart)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() != comm:
                    continue
        except OSError:
            continue
        if prefix_of(entry) == prefix:
            return int(entry)
    return None


def task_seconds(path):
    """The time a task has run on a CPU, in seconds, from its schedstat (to the
    nanosecond; utime and stime count whole clock ticks of 10 ms, too coarse for
    the windows here), or None once it is gone."""
    try:
        with open(f"/proc/{path}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        return None


def thread_seconds(pid):
    """The CPU time of each thread of the process, by thread id."""
    threads = {}
    if pid is None:
        return threads
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return threads
    for tid in tids:
        seconds = task_seconds(f"{pid}/task/{tid}")
        if seconds is not None:
            threads[int(tid)] = seconds
    return threads


def read_report(path):
    """The report's header fields and its devices' fields, or None while absent."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    head, devices = {}, {}
    for line in lines:
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "device" and len(words) > 1:
            devices[words[1]] = dict(w.split("=", 1) for w in words[2:] if "=" in w)
        elif words[0] in ("adapter", "standin"):
            head.update(dict(w.split("=", 1) for w in words[1:] if "=" in w))
        else:
            head[words[0]] = " ".join(words[1:])
    return head, devices


def window_of(samples, device, pid):
    """The figures of one device's programming, from the first sample that shows a
    block of it to the first that shows all, or None."""
    start = end = None
    for s in samples:
        blocks = s["blocks"].get(device, 0)
        if start is None and blocks >= 1:
            start = s
        if start is not None and blocks >= BLOCKS:
            end = s
            break
    if start is None or end is None or not start["threads"] or not end["threads"]:
        return None
    if start["inside_us"] is None or end["inside_us"] is None:
        return None
    ran = {t: end["threads"][t] - start["threads"].get(t, 0.0) for t in end["threads"]}
    gui = ran.get(pid, 0.0)
    others = sorted((v for t, v in ran.items() if t != pid), reverse=True)
    worker = others[0] if others else 0.0
    if start["server"] is None or end["server"] is None:
        return None
    server = end["server"] - start["server"]
    standin = (end["inside_us"] - start["inside_us"]) / 1e6
    return {"wall": end["t"] - start["t"], "cpu": sum(ran.values()), "standin": standin, "gui": gui,
            "worker": worker, "rest": sum(others[1:]), "server": server, "calls": end["calls"] - start["calls"]}


def percent(window, key):
    return 100.0 * window[key] / window["wall"]


def without_standin(window):
    """The process's share of one core without the stand-in's time."""
    return 100.0 * (window["cpu"] - window["standin"]) / window["wall"]


def worker_without_standin(window):
    return 100.0 * (window["worker"] - window["standin"]) / window["wall"]


def sample_until_done(process, name, prefix, report_path):
    """Samples while the Wine process tree started as process runs; returns the
    samples and the id of the named process (None when it was never found)."""
    began = time.monotonic()
    pid = server = None
    samples = []
    while process.poll() is None and time.monotonic() - began < RUN_LIMIT_S:
        if pid is None and time.monotonic() - began < FIND_LIMIT_S:
            pid = find_process(name, prefix)
        if server is None:
            server = find_process("wineserver64", prefix) or find_process("wineserver", prefix)
        report = read_report(report_path)
        blocks, inside_us, calls = {}, None, None
        if report:
            for device, fields in report[1].items():
                blocks[device] = int(fields.get("blocks", "0"))
            if "inside_us" in report[0]:
                inside_us, calls = int(report[0]["inside_us"]), int(report[0]["calls"])
        # Each thread's schedstat is read once per sample: the poll runs beside the
        # process that it measures.
        threads = thread_seconds(pid)
        server_threads = thread_seconds(server)
        samples.append({"t": time.monotonic(), "threads": threads, "blocks": blocks, "inside_us": inside_us,
                        "calls": calls, "server": sum(server_threads.values()) if server_threads else None})
        time.sleep(POLL_S)
    if process.poll() is None:
        # Only the process that this run started, by its id.
        process.kill()
        process.wait()
    return samples, pid


def core_times(cores):
    """(busy, all) clock ticks of the named cores so far, from /proc/stat."""
    busy = total = 0
    with open("/proc/stat") as f:
        for line in f:
            words = line.split()
            if words[0].startswith("cpu") and words[0][3:].isdigit() and int(words[0][3:]) in cores:
                ticks = [int(x) for x in words[1:]]
                total += sum(ticks[:8])
                busy += sum(ticks[:8]) - ticks[3] - ticks[4]  # all but idle and iowait
    return busy, total


def core_list(text):
    """The cores of a taskset list such as 4,5 or 4-5."""
    cores = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cores.update(range(int(low), int(high or low) + 1))
    return cores


def cores_text(cores):
    """A set of cores as a taskset list: 6-14, or 4,5."""
    ranges, cores = [], sorted(cores)
    for c in cores:
        if ranges and c == ranges[-1][1] + 1:
            ranges[-1][1] = c
        else:
            ranges.append([c, c])
    return ",".join(f"{a}-{b}" if b > a + 1 else ",".join(map(str, range(a, b + 1))) for a, b in ranges)


def load_average():
    with open("/proc/loadavg") as f:
        return [float(x) for x in f.read().split()[:3]]


def one_run(args, kind, name):
    """One run of the program or of the floor under the driver: its windows and
    the stand-in's final report, or an error."""
    prefix = os.path.realpath(os.environ["WINEPREFIX"])
    if os.path.exists(args.report):
        os.remove(args.report)
    exe, comm = (args.program, PROGRAM_NAME) if kind == "program" else (args.floor, FLOOR_NAME)
    log = os.path.join(os.path.dirname(args.report), f"driver-{name}.log")
    load = load_average()
    cores_before = core_times(core_list(args.cores))
    command = ["taskset", "-c", args.cores, "wine", "explorer", f"/desktop=tamlin-bench-{name},1024x768",
               winpath(args.driver), "--log", winpath(log), "start", winpath(exe)] + DRIVER_STEPS
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    samples, pid = sample_until_done(process, comm, prefix, args.report)
    busy, total = (after - before for after, before in zip(core_times(core_list(args.cores)), cores_before))
    cores_busy = 100.0 * busy / total if total else 0.0
    # The stand-in writes its last report as the process ends.
    final = read_report(args.report)
    if not final:
        return {"error": f"{kind}: no report: it never loaded the stand-in"}
    try:
        with open(log) as f:
            driver_said = f.read()
    except OSError:
        driver_said = ""
    if "DRIVER PASS" not in driver_said:
        last = driver_said.strip().splitlines()[-1:] or ["no driver log"]
        return {"error": f"{kind}: the driver did not pass: {last[0]}"}
    head, devices = final
    for device in DEVICES:
        d = devices.get(device)
        if not d or d.get("flash") != "verified" or int(d.get("activations", "0")) < 1:
            return {"error": f"{kind}: {device} was not updated: {d}"}
    first_open = int(head.get("first_open_ms", "-1"))
    run = {"kind": kind, "load": load, "cores_busy": cores_busy, "span_ms": int(devices["alpha"]["activated_ms"]) - first_open,
           "retries": sum(int(devices[n]["retries"]) for n in DEVICES), "windows": {}}
    run["ratio"] = run["span_ms"] / args.bound_ms
    for device in DEVICES:
        window = window_of(samples, device, pid)
        if window is None:
            return {"error": f"{kind}: no CPU samples of it and its wineserver over {device}'s programming "
                             f"(process found: {pid is not None})"}
        run["windows"][device] = window
    return run


def floor_mean(floors, device, share):
    """The floor runs' share (a function of a window) over their windows of one
    device, weighted by their lengths."""
    wall = sum(f["windows"][device]["wall"] for f in floors)
    return sum(share(f["windows"][device]) * f["windows"][device]["wall"] for f in floors) / wall


def describe(device, w):
    server = f"; wineserver {percent(w, 'server'):.2f} %"
    return (f"{device}: {w['wall']:.2f} s, {w['calls']} D2XX calls, CPU {percent(w, 'cpu'):.2f} % of one core, stand-in "
            f"{percent(w, 'standin'):.2f} %, without it {without_standin(w):.2f} %; GUI thread "
            f"{percent(w, 'gui'):.2f} %, worker {percent(w, 'worker'):.2f} % ({worker_without_standin(w):.2f} % "
            f"without the stand-in), other threads {percent(w, 'rest'):.2f} %{server}")


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def analyse(programs, floors):
    """One row per window of each program run, against the floor runs before and
    after it, and the summary figures."""
    rows = []
    for i, p in enumerate(programs):
        around = [floors[i], floors[i + 1]]
        for device in DEVICES:
            w = p["windows"][device]
            floor_without = floor_mean(around, device, without_standin)
            floor_with = floor_mean(around, device, lambda x: percent(x, "cpu"))
            floor_gui = floor_mean(around, device, lambda x: percent(x, "gui"))
            floor_worker = floor_mean(around, device, worker_without_standin)
            # The frames between the window's first block and its last are this share
            # of the pass's frames, and of its repaints.
            paints = REPAINTS_PER_PASS * (BLOCKS - 1) / IMAGE_FRAMES
            floor_paint_ms = floor_mean(around, device, lambda x: 1000.0 * x["gui"] / paints)
            # The program's run is the (2i+2)-th of all, between the floor runs 2i+1 and 2i+3.
            rows.append({"run": 2 * i + 2, "device": device, "w": w, "floor_without": floor_without,
                         "floor_with": floor_with, "floor_gui": floor_gui, "floor_worker": floor_worker,
                         "ratio": without_standin(w) / floor_without,
                         "ratio_with": percent(w, "cpu") / floor_with,
                         "gui_extra": percent(w, "gui") - floor_gui,
                         "worker_extra": worker_without_standin(w) - floor_worker,
                         "paint_ms": 1000.0 * w["gui"] / paints, "paints_per_s": paints / w["wall"],
                         "floor_paint_ms": floor_paint_ms,
                         "floor_calls": round(statistics.mean(f["windows"][device]["calls"] for f in around)),
                         "floor_server": floor_mean(around, device, lambda x: percent(x, "server"))})
    ratios = sorted(r["ratio"] for r in rows)
    summary = {
        "median": statistics.median(ratios), "low": ratios[0], "high": ratios[-1],
        "quartiles": quartiles(ratios),
        "median_with": statistics.median(r["ratio_with"] for r in rows),
        "gui_extra": statistics.median(r["gui_extra"] for r in rows),
        "worker_extra": statistics.median(r["worker_extra"] for r in rows),
        "standin_share": statistics.median(100.0 * r["w"]["standin"] / r["w"]["cpu"] for r in rows),
        "paint_ms": statistics.median(r["paint_ms"] for r in rows),
        "floor_paint_ms": statistics.median(r["floor_paint_ms"] for r in rows),
        "paints_per_s": statistics.median(r["paints_per_s"] for r in rows),
        "worst_wall": max(p["ratio"] for p in programs),
    }
    return rows, summary


def load_text(load):
    return " ".join(f"{x:.2f}" for x in load)


def page_block(order, rows, s, args, started, wine, met_wall, met_cpu):
    programs = [r for r in order if r["kind"] == "program"]
    lines = [f"<!-- {BLOCK}: written by bench/wine_measure.sh, do not edit by hand -->", "",
             f"Measured {started} UTC with {wine} on {os.cpu_count()} cores: {len(programs)} run(s) of the program "
             f"between {len(programs) + 1} of the floor, alternating, floor first and last. The Wine programs, "
             f"their wineserver and the driver ran pinned to cores {args.cores} (the busy share of those cores "
             f"below counts every process on them, ours included), the sampler and Xvfb on cores "
             f"{cores_text(os.sched_getaffinity(0))}; other work on the machine went on meanwhile, as the load "
             f"averages show. The bound of the span "
             f"(`update_bench --span`): {args.bound_ms:.1f} ms.", "",
             f"| # | run | load average (1, 5, 15 min) at its start | cores {args.cores} busy over the run, "
             "every process | wall ms | ratio to the bound |",
             "|---:|---|---|---:|---:|---:|"]
    for n, r in enumerate(order, 1):
        busy = f"{r['cores_busy']:.1f} %"
        if r["kind"] == "program":
            lines.append(f"| {n} | TAMLIN.exe | {load_text(r['load'])} | {busy} | {r['span_ms']} | {r['ratio']:.4f} |")
        else:
            lines.append(f"| {n} | floor.exe | {load_text(r['load'])} | {busy} | | |")
    lines += ["", "Each device's programming in each run of the program (# as above; percent of one core; the "
              "floor: the mean of its runs just before and after):", "",
              "| # | window | s | D2XX calls, program and floor | TAMLIN.exe | of it the stand-in | "
              "TAMLIN.exe without the stand-in | its GUI thread | its worker without the stand-in | "
              "floor.exe without the stand-in | its GUI thread | its worker | wineserver, program and floor | "
              "ratio |",
              "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        w = r["w"]
        lines.append(f"| {r['run']} | {r['device']} | {w['wall']:.2f} | {w['calls']} and {r['floor_calls']} | "
                     f"{percent(w, 'cpu'):.2f} | "
                     f"{percent(w, 'standin'):.2f} | {without_standin(w):.2f} | {percent(w, 'gui'):.2f} | "
                     f"{worker_without_standin(w):.2f} | {r['floor_without']:.2f} | {r['floor_gui']:.2f} | "
                     f"{r['floor_worker']:.2f} | {percent(w, 'server'):.2f} and {r['floor_server']:.2f} | "
                     f"{r['ratio']:.3f} |")
    q1, q3 = s["quartiles"]
    cpu_verdict = "met" if met_cpu else "**missed**"
    lines += ["", "| Measurement | Target | Result |", "|---|---|---|",
              f"| 3. Wine, the real `TAMLIN.exe` with the stand-in DLL, bridged: wall time | ratio ≤ "
              f"{RATIO_TARGET:.2f} | worst **{s['worst_wall']:.4f}** — {'met' if met_wall else '**missed**'} |",
              f"| 3. Wine: CPU time of `TAMLIN.exe` while it programs against `floor.exe`, the stand-in counted "
              f"apart, median of the {len(rows)} window ratios | ≤ {CPU_RATIO_TARGET:.2f} | median "
              f"**{s['median']:.3f}**, quartiles {q1:.3f} and {q3:.3f}, range {s['low']:.3f} to {s['high']:.3f} — "
              f"{cpu_verdict} |",
              f"| 3. the same with the stand-in's time left in | none (shows its weight) | median "
              f"{s['median_with']:.3f}; the stand-in is {s['standin_share']:.0f} % of the program's CPU time "
              f"(median) |",
              f"| 3. what the program adds, in points of one core (medians) | none | GUI thread "
              f"{s['gui_extra']:+.3f}, worker {s['worker_extra']:+.3f} |",
              f"| 4. the paint: the GUI thread's CPU time per repaint, and the repaints a second while it "
              f"programs (one per percent, as the design asks) | none (shows the cost) | `TAMLIN.exe` "
              f"**{s['paint_ms']:.2f} ms** a paint, `floor.exe` {s['floor_paint_ms']:.2f} ms; "
              f"{s['paints_per_s']:.1f} paints a second |",
              "", f"<!-- end of {BLOCK} -->", ""]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--report", required=True, help="the report's unix path")
    parser.add_argument("--bound-ms", type=float, required=True)
    parser.add_argument("--cores", required=True, help="the cores of the Wine programs, as taskset takes them")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--page", help="the page whose wine figures block gets the results")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    print(f"bound of the span (update_bench --span): {args.bound_ms:.1f} ms; {wine}; Wine programs on cores "
          f"{args.cores}")
    order, programs, floors = [], [], []
    for n in range(2 * args.runs + 1):
        kind = "floor" if n % 2 == 0 else "program"
        run = one_run(args, kind, f"{n + 1}-{kind}")
        if "error" in run:
            print(f"run {n + 1}: FAILED: {run['error']}")
            return 2
        order.append(run)
        (floors if kind == "floor" else programs).append(run)
        extra = f", wall {run['span_ms']} ms, ratio to the bound {run['ratio']:.4f}" if kind == "program" else ""
        print(f"run {n + 1}, {kind}, load {load_text(run['load'])}, cores {args.cores} busy "
              f"{run['cores_busy']:.1f} %{extra}")
        for device, window in run["windows"].items():
            print("  " + describe(device, window))
    rows, s = analyse(programs, floors)
    for r in rows:
        print(f"run {r['run']} {r['device']}: ratio {r['ratio']:.3f} (with the stand-in {r['ratio_with']:.3f}), "
              f"GUI {r['gui_extra']:+.3f} and worker {r['worker_extra']:+.3f} points; paint {r['paint_ms']:.2f} ms "
              f"against the floor's {r['floor_paint_ms']:.2f} ms")
    met_wall = s["worst_wall"] <= RATIO_TARGET
    met_cpu = s["median"] <= CPU_RATIO_TARGET
    q1, q3 = s["quartiles"]
    print(f"worst wall-time ratio {s['worst_wall']:.4f}, target <= {RATIO_TARGET:.2f}: "
          f"{'met' if met_wall else 'MISSED'}")
    print(f"median CPU ratio without the stand-in {s['median']:.3f} (quartiles {q1:.3f} {q3:.3f}, range "
          f"{s['low']:.3f} to {s['high']:.3f}), target <= {CPU_RATIO_TARGET:.2f}: {'met' if met_cpu else 'MISSED'}")
    if args.page:
        block = page_block(order, rows, s, args, started, wine, met_wall, met_cpu)
        with open(args.page) as fh:
            text = fh.read()
        with open(args.page, "w") as fh:
            fh.write(page.place(text, page.blocks_of(block)))
        print(f"wrote the {BLOCK} block of {args.page}")
    return 0 if met_wall and met_cpu else 1


if __name__ == "__main__":
    sys.exit(main())
