#!/usr/bin/env python3
"""Times bridged updates of the real TAMLIN.exe under Wine on the real clock, and
measures its CPU time against the floor of the design's own rhythm.

Each run has three parts in the same Xvfb, Wine prefix and stand-in FTD2XX.dll: the
floor, the program, and the floor again, so that a load of the machine that changes
steadily over the run weighs on the floor as much as on the program.

- the program: the e2e driver starts TAMLIN.exe in a Wine desktop of its own and
  answers No to "Update another device?". From the stand-in's final report comes
  the wall time of the bridged update, from the adapter's first open to the arrival
  of the closing frame at the device on the line, against the link's bound of the
  same span (update_bench --span);
- the floor: floor.exe (bench/wine/rhythm_floor.cpp) programs the device on the
  line with the same image and nothing but the design's rhythm: 1 ms polls taking
  one byte per call, the 20 ms pause after every exchange, and a whole-window
  repaint per percent.

Meanwhile this script polls, every POLL_S, the stand-in's report (the devices'
block counts) and the CPU time (each thread's time on a CPU, /proc/PID/task/*/schedstat)
of the process and of the prefix's wineserver, and takes the CPU time over each device's programming
(from the first report that shows a written block to the first that shows all).
The program's share of one core over each window, divided by the floor's over its
two windows of the same run, is what the program adds to the design's rhythm.

    wine_measure.py --program TAMLIN.exe --driver tamlin_driver.exe --floor floor.exe \
                    --image update/norvik_alpha.bin --report FILE --bound-ms MS \
                    [--runs N] [--page docs/performance.md]

With --page, the figures go into the page's "wine figures" block (bench/page.py).
WINEPREFIX, DISPLAY and TAMLIN_SIM_REPORT (the report's Windows path) must be set
by the caller (bench/wine_measure.sh does it). Exit code 0 when every run met the
targets, 1 when a target was missed, 2 when a run did not complete.
"""

import argparse
import datetime
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page  # noqa: E402

POLL_S = 0.02
FIND_LIMIT_S = 60
RUN_LIMIT_S = 420
BLOCKS = 224               # blocks of a built-in image (223 'W' and the 'V')
RATIO_TARGET = 1.10
CPU_RATIO_TARGET = 1.25    # the program's CPU share over the floor's
PROGRAM_NAME = "TAMLIN.exe"
FLOOR_NAME = "floor.exe"
BLOCK = "wine figures"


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
    the 0.4 s of a window), or None once it is gone."""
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
            threads[tid] = seconds
    return threads


def cpu_seconds(threads):
    """The CPU time of a process from its threads' (thread_seconds), in seconds, or
    None once it is gone. During a programming window no thread of the program
    starts or ends."""
    return sum(threads.values()) if threads else None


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
        elif words[0] == "adapter":
            head.update(dict(w.split("=", 1) for w in words[1:] if "=" in w))
        else:
            head[words[0]] = " ".join(words[1:])
    return head, devices


def programming_window(samples, device):
    """(wall s, program CPU s, wineserver CPU s, each thread's CPU s, busiest first)
    from the first sample that shows a block of the device to the first that shows
    all."""
    start = end = None
    for s in samples:
        blocks = s["blocks"].get(device, 0)
        if start is None and blocks >= 1:
            start = s
        if start is not None and blocks >= BLOCKS:
            end = s
            break
    if start is None or end is None or start["cpu"] is None or end["cpu"] is None:
        return None
    server = None
    if start["server"] is not None and end["server"] is not None:
        server = end["server"] - start["server"]
    threads = sorted((end["threads"][t] - start["threads"].get(t, 0.0) for t in end["threads"]), reverse=True)
    return end["t"] - start["t"], end["cpu"] - start["cpu"], server, threads


def sample_until_done(process, name, prefix, report_path):
    """Samples while the Wine process tree started as process runs; returns the
    samples and whether the named process was found."""
    began = time.monotonic()
    pid = server = None
    samples = []
    while process.poll() is None and time.monotonic() - began < RUN_LIMIT_S:
        if pid is None and time.monotonic() - began < FIND_LIMIT_S:
            pid = find_process(name, prefix)
        if server is None:
            server = find_process("wineserver64", prefix) or find_process("wineserver", prefix)
        report = read_report(report_path)
        blocks = {}
        if report:
            for device, fields in report[1].items():
                blocks[device] = int(fields.get("blocks", "0"))
        # Each thread's schedstat is read once per sample: the poll runs beside the
        # process that it measures.
        threads = thread_seconds(pid)
        samples.append({"t": time.monotonic(), "cpu": cpu_seconds(threads),
                        "server": cpu_seconds(thread_seconds(server)), "threads": threads, "blocks": blocks})
        time.sleep(POLL_S)
    if process.poll() is None:
        # Only the process that this run started, by its id.
        process.kill()
        process.wait()
    return samples, pid is not None


def start_in_desktop(desktop, program_args):
    return subprocess.Popen(["wine", "explorer", f"/desktop={desktop},1024x768"] + program_args,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def program_run(args, run):
    prefix = os.path.realpath(os.environ["WINEPREFIX"])
    if os.path.exists(args.report):
        os.remove(args.report)
    log = os.path.join(os.path.dirname(args.report), f"driver-{run}.log")
    driver = start_in_desktop(f"tamlin-bench-{run}", [
        winpath(args.driver), "--log", winpath(log), "start", winpath(args.program),
        "box", "Update done o.k.", "Update another device?", str(RUN_LIMIT_S - 60),
        "press", "no", "exit", "0", "30"])
    samples, found = sample_until_done(driver, PROGRAM_NAME, prefix, args.report)
    # The stand-in writes its last report as the process ends.
    final = read_report(args.report)
    if not final:
        return {"error": "no report: the program never loaded the stand-in"}
    head, devices = final
    for name in ("alpha", "bravo"):
        d = devices.get(name)
        if not d or d.get("flash") != "verified" or int(d.get("activations", "0")) < 1:
            return {"error": f"{name} was not updated: {d}"}
    first_open = int(head.get("first_open_ms", "-1"))
    span_ms = int(devices["alpha"]["activated_ms"]) - first_open
    result = {"span_ms": span_ms, "ratio": span_ms / args.bound_ms,
              "retries": sum(int(devices[n]["retries"]) for n in ("alpha", "bravo")), "windows": {}}
    for name in ("bravo", "alpha"):
        window = programming_window(samples, name)
        if window is None:
            return {"error": f"no CPU samples over {name}'s programming (process found: {found})"}
        result["windows"][name] = window
    return result


def floor_run(args, name):
    prefix = os.path.realpath(os.environ["WINEPREFIX"])
    if os.path.exists(args.report):
        os.remove(args.report)
    process = start_in_desktop(f"tamlin-floor-{name}", [winpath(args.floor), winpath(args.image)])
    samples, found = sample_until_done(process, FLOOR_NAME, prefix, args.report)
    final = read_report(args.report)
    alpha = final[1].get("alpha") if final else None
    if not alpha or alpha.get("flash") != "verified" or int(alpha.get("activations", "0")) < 1:
        return {"error": f"the floor did not program alpha: {alpha}"}
    window = programming_window(samples, "alpha")
    if window is None:
        return {"error": f"no CPU samples over the floor's programming (process found: {found})"}
    return {"window": window}


def floor_percent(floors):
    """The floor's share of one core over its windows of one run."""
    return 100.0 * sum(f["window"][1] for f in floors) / sum(f["window"][0] for f in floors)


def percent_of(window):
    wall, cpu = window[0], window[1]
    return 100.0 * cpu / wall


def describe(name, window):
    wall, cpu, server, threads = window
    server_text = f"; wineserver {100.0 * server / wall:.2f} %" if server is not None else ""
    # The worker first, then the GUI thread and Wine's own; idle ones left out.
    busy = [f"{100.0 * t / wall:.2f}" for t in threads if t > 0] or ["0.00"]
    return (f"{name}: {wall:.2f} s wall, CPU {cpu:.2f} s = {percent_of(window):.2f} % of one core "
            f"(by thread, busiest first: {' + '.join(busy)} %){server_text}")


def machine():
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    return load, wine


def page_block(results, bound_ms, started, load, wine, met_ratio, met_cpu, worst_ratio, worst_cpu):
    lines = [f"<!-- {BLOCK}: written by bench/wine_measure.sh, do not edit by hand -->", "",
             f"Measured {started} UTC with {wine} on {os.cpu_count()} cores, load average {load} at the start; "
             f"{len(results)} run(s). The bound of the span (`update_bench --span`): {bound_ms:.1f} ms.", "",
             "| Run | wall ms | ratio to the bound | TAMLIN.exe CPU, bravo's programming | TAMLIN.exe CPU, "
             "alpha's programming | floor.exe CPU, before and after | CPU ratio to the floor (worse window) "
             "| repeated frames |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for run, (r, floors) in enumerate(results, 1):
        program = [percent_of(r["windows"][n]) for n in ("bravo", "alpha")]
        each = " and ".join(f"{percent_of(f['window']):.2f} %" for f in floors)
        lines.append(f"| {run} | {r['span_ms']} | {r['ratio']:.4f} | {program[0]:.2f} % | {program[1]:.2f} % "
                     f"| {each} | {max(program) / floor_percent(floors):.3f} | {r['retries']} |")
    lines += ["", "| Measurement | Target | Result |", "|---|---|---|",
              f"| 3. Wine, the real `TAMLIN.exe` with the stand-in DLL, bridged: wall time | ratio ≤ "
              f"{RATIO_TARGET:.2f} | worst **{worst_ratio:.4f}** — {'met' if met_ratio else '**missed**'} |",
              f"| 3. Wine: CPU time of `TAMLIN.exe` while it programs, against the floor of the design's rhythm "
              f"| ratio ≤ {CPU_RATIO_TARGET:.2f} | worst **{worst_cpu:.3f}** — "
              f"{'met' if met_cpu else '**missed**'} |", "", f"<!-- end of {BLOCK} -->", ""]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--image", required=True, help="the image that the floor plays, unix path")
    parser.add_argument("--report", required=True, help="the report's unix path")
    parser.add_argument("--bound-ms", type=float, required=True)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--page", help="the page whose wine figures block gets the results")
    args = parser.parse_args()

    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
    load, wine = machine()
    print(f"bound of the span (update_bench --span): {args.bound_ms:.1f} ms; load average {load}; {wine}")
    worst_ratio = worst_cpu = 0.0
    results = []
    for run in range(1, args.runs + 1):
        floors = []
        f = floor_run(args, f"{run}-before")
        if "error" in f:
            print(f"run {run}: FAILED: {f['error']}")
            return 2
        print(f"run {run}:\n  floor.exe before, programming " + describe("alpha", f["window"]))
        floors.append(f)
        r = program_run(args, run)
        if "error" in r:
            print(f"run {run}: FAILED: {r['error']}")
            return 2
        print(f"  TAMLIN.exe: wall {r['span_ms']} ms from the adapter's open to the closing frame of the "
              f"device on the line, ratio {r['ratio']:.4f}; repeated frames {r['retries']}")
        for name, window in r["windows"].items():
            print("  TAMLIN.exe, programming " + describe(name, window))
        f = floor_run(args, f"{run}-after")
        if "error" in f:
            print(f"run {run}: FAILED: {f['error']}")
            return 2
        print("  floor.exe after, programming " + describe("alpha", f["window"]))
        floors.append(f)
        worst_ratio = max(worst_ratio, r["ratio"])
        for window in r["windows"].values():
            worst_cpu = max(worst_cpu, percent_of(window) / floor_percent(floors))
        print(f"  CPU ratio to the floor ({floor_percent(floors):.2f} %): "
              + ", ".join(f"{name} {percent_of(w) / floor_percent(floors):.3f}" for name, w in r["windows"].items()))
        results.append((r, floors))
    met_ratio = worst_ratio <= RATIO_TARGET
    met_cpu = worst_cpu <= CPU_RATIO_TARGET
    print(f"worst ratio {worst_ratio:.4f}, target <= {RATIO_TARGET:.2f}: {'met' if met_ratio else 'MISSED'}")
    print(f"worst CPU ratio to the floor {worst_cpu:.3f}, target <= {CPU_RATIO_TARGET:.2f}: "
          f"{'met' if met_cpu else 'MISSED'}")
    if args.page:
        block = page_block(results, args.bound_ms, started, load, wine, met_ratio, met_cpu, worst_ratio, worst_cpu)
        with open(args.page) as fh:
            text = fh.read()
        with open(args.page, "w") as fh:
            fh.write(page.place(text, page.blocks_of(block)))
        print(f"wrote the {BLOCK} block of {args.page}")
    return 0 if met_ratio and met_cpu else 1


if __name__ == "__main__":
    sys.exit(main())
