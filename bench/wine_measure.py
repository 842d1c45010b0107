#!/usr/bin/env python3
"""Times one bridged update of the real TAMLIN.exe under Wine on the real clock.

Starts the e2e driver in a Wine desktop of its own; the driver starts TAMLIN.exe
and answers No to "Update another device?". Meanwhile this script polls, every
POLL_S, the stand-in's report (the devices' block counts) and the CPU time
(utime + stime in /proc/PID/stat) of the TAMLIN.exe process and of the prefix's
wineserver. From the final report it takes the wall time of the bridged update,
from the adapter's first open to the arrival of the closing frame at the device
on the line, and compares it with the link's bound of the same span; from the
samples it takes the CPU time over each device's programming.

    wine_measure.py --program TAMLIN.exe --driver tamlin_driver.exe \
                    --report FILE --bound-ms MS [--runs N]

WINEPREFIX, DISPLAY and TAMLIN_SIM_REPORT (the report's Windows path) must be set
by the caller (bench/wine_measure.sh does it). Exit code 0 when every run met the
targets, 1 when a target was missed, 2 when a run did not complete.
"""

import argparse
import os
import subprocess
import sys
import time

POLL_S = 0.02
FIND_LIMIT_S = 60
RUN_LIMIT_S = 420
BLOCKS = 224               # blocks of a built-in image (223 'W' and the 'V')
RATIO_TARGET = 1.10
CPU_TARGET_PERCENT = 3.0
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PROGRAM_NAME = "TAMLIN.exe"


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


def cpu_seconds(pid):
    """utime + stime of the whole process in seconds, or None once it is gone."""
    if pid is None:
        return None
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def thread_seconds(pid):
    """utime + stime of each thread of the process, by thread id."""
    threads = {}
    if pid is None:
        return threads
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return threads
    for tid in tids:
        seconds = cpu_seconds(f"{pid}/task/{tid}")
        if seconds is not None:
            threads[tid] = seconds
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


def one_run(args, run):
    prefix = os.path.realpath(os.environ["WINEPREFIX"])
    if os.path.exists(args.report):
        os.remove(args.report)
    log = os.path.join(os.path.dirname(args.report), f"driver-{run}.log")
    command = ["wine", "explorer", f"/desktop=tamlin-bench-{run},1024x768", winpath(args.driver),
               "--log", winpath(log), "start", winpath(args.program),
               "box", "Update done o.k.", "Update another device?", str(RUN_LIMIT_S - 60),
               "press", "no", "exit", "0", "30"]
    driver = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    began = time.monotonic()
    pid = server = None
    samples = []
    while driver.poll() is None and time.monotonic() - began < RUN_LIMIT_S:
        if pid is None and time.monotonic() - began < FIND_LIMIT_S:
            pid = find_process(PROGRAM_NAME, prefix)
        if server is None:
            server = find_process("wineserver64", prefix) or find_process("wineserver", prefix)
        report = read_report(args.report)
        blocks = {}
        if report:
            for name, fields in report[1].items():
                blocks[name] = int(fields.get("blocks", "0"))
        samples.append({"t": time.monotonic(), "cpu": cpu_seconds(pid), "server": cpu_seconds(server),
                        "threads": thread_seconds(pid), "blocks": blocks})
        time.sleep(POLL_S)
    if driver.poll() is None:
        # Only the driver that this run started, by its id.
        driver.kill()
        driver.wait()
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
            return {"error": f"no CPU samples over {name}'s programming (process found: {pid is not None})"}
        result["windows"][name] = window
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--report", required=True, help="the report's unix path")
    parser.add_argument("--bound-ms", type=float, required=True)
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()

    print(f"bound of the span (update_bench --span): {args.bound_ms:.1f} ms")
    worst_ratio = worst_cpu = 0.0
    for run in range(1, args.runs + 1):
        r = one_run(args, run)
        if "error" in r:
            print(f"run {run}: FAILED: {r['error']}")
            return 2
        print(f"run {run}: wall {r['span_ms']} ms from the adapter's open to the closing frame of the "
              f"device on the line, ratio {r['ratio']:.4f}; repeated frames {r['retries']}")
        worst_ratio = max(worst_ratio, r["ratio"])
        for name, (wall, cpu, server, threads) in r["windows"].items():
            percent = 100.0 * cpu / wall
            worst_cpu = max(worst_cpu, percent)
            server_text = f"; wineserver {100.0 * server / wall:.2f} %" if server is not None else ""
            # The worker first, then the GUI thread and Wine's own; idle ones left out.
            busy = [f"{100.0 * t / wall:.2f}" for t in threads if t > 0] or ["0.00"]
            print(f"  programming {name}: {wall:.2f} s wall, TAMLIN.exe CPU {cpu:.2f} s = {percent:.2f} % "
                  f"of one core (by thread, busiest first: {' + '.join(busy)} %){server_text}")
    met_ratio = worst_ratio <= RATIO_TARGET
    met_cpu = worst_cpu <= CPU_TARGET_PERCENT
    print(f"worst ratio {worst_ratio:.4f}, target <= {RATIO_TARGET:.2f}: {'met' if met_ratio else 'MISSED'}")
    print(f"worst CPU {worst_cpu:.2f} % of one core, target <= {CPU_TARGET_PERCENT:.0f} %: "
          f"{'met' if met_cpu else 'MISSED'}")
    return 0 if met_ratio and met_cpu else 1


if __name__ == "__main__":
    sys.exit(main())
