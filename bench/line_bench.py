#!/usr/bin/env python3
"""The serial line's figures: vantor-poll against vantor-sim --wire-timing.

    line_bench.py BUILD_TREE OUT.json [--only FIGURE,...]

Every comparison runs both sides at the same time, each against a simulator
of its own, at 115200 and 19200 baud (the host with 11-bit characters, even
parity, which a pseudo-terminal ignores, as the simulator counts them):

  exception  every reply an exception: time per exchange against its wire
             time (8 + 5 characters) plus two silences, beside a healthy one;
  share      the cycle of 10 blocks with 5 % exception replies against the
             healthy cycle;
  long       a 123-word block at 9600 baud with the default options: cycles
             in which it was read;
  soak       20 % of the replies delayed by a slave that queues requests, at
             1.5, 2.5, 5 and 10 time-outs (300, 500, 1,000 and 2,000 ms for a
             200 ms time-out, here scaled to a 2 ms one so that each soak
             gets 10,000 exchanges in a minute): cycles in which one block
             showed the other's value;
  tags       the cycle of a 200-variable, 4-station tag list against the
             physical minimum of its frames (bytes x 11 / baud + one silence
             per request);
  reports    the same for 2,000 variables on 10 stations at 115200 baud,
             with --json and without: the cycle against its minimum, and
             the line's idle time at each cycle boundary (the host's gap
             before a cycle's first request, less its median gap between
             two exchanges), while the cycle's report is made;
  stop       SIGTERM with --timeout 60000 while a reply is awaited: the time
             to exit;
  usb        four stations with blocks of 1 to 123 words, default options,
             10,000 exchanges, with the replies handed over as a USB adapter
             does (62-byte packets, a 16 ms latency timer) beside the same
             line without packets: failed exchanges, and the cycles.
"""
import os
import pty
import re
import signal
import statistics
import subprocess
import time

import bench_support
from bench_support import (Sim, bench_main, cycle_reports, json_lines, per_baud, per_baud_cases,
                           poll_program, side_by_side, silence_s, wire_s, write_vars)

SOAK_TIMEOUT_MS = 2
SOAK_DELAYS = (1.5, 2.5, 5, 10)  # in time-outs
SOAK_EXCHANGES = 10000


def poll(tree, sim, args):
    """vantor-poll with 11-bit characters, as the simulator paces them."""
    return bench_support.poll(tree, sim, args, parity="even")


def seconds_per(cycles, count, skip=3):
    """Time per unit of a cycle's running count ("requests", "cycle") between
    a few cycles in and the end: no start-up counted."""
    first, last = cycles[skip], cycles[-1]
    return (last["elapsed_ms"] - first["elapsed_ms"]) / 1000 / (last[count] - first[count])


WORD = ["--var", "name=w,area=3,address=0"]


# ---- an exception exchange ----

def exchange_run(tree, baud, exception):
    sim_args = ["--static", "--wire-timing"] + (["--exception", "1"] if exception else [])
    with Sim(tree, sim_args, baud) as sim:
        out, _ = poll(tree, sim, WORD + ["--retries", "0", "--duration", "3", "--json"])
    cycles = json_lines(out)
    station = cycles[-1]["stations"][0]
    return {"per_exchange_s": seconds_per(cycles, "requests"),
            "requests": cycles[-1]["requests"], "timeouts": station["timeouts"],
            "exceptions": station["exceptions"]}


def exception(tree):
    out = {}
    for baud, (spoilt, healthy) in per_baud_cases(
            lambda b, e: exchange_run(tree, b, e), (True, False)).items():
        minimum = wire_s(int(baud), 8 + 5) + 2 * silence_s(int(baud))
        out[baud] = {"exception": spoilt, "healthy": healthy, "minimum_s": minimum,
                     "ratio": spoilt["per_exchange_s"] / minimum}
    return out


# ---- 5 % exception replies ----

TEN_BLOCKS = [a for w in range(10) for a in ("--var", f"name=b{w},area=3,address={400 * w},count=8")]


def share_run(tree, baud, exceptions):
    sim_args = ["--static", "--wire-timing", "--seed", "3"]
    if exceptions:
        sim_args += ["--exception", "0.05"]
    with Sim(tree, sim_args, baud) as sim:
        out, _ = poll(tree, sim, TEN_BLOCKS + ["--duration", "8", "--json"])
    cycles = json_lines(out)
    return {"mean_cycle_s": seconds_per(cycles, "cycle"),
            "exceptions": cycles[-1]["stations"][0]["exception_replies"],
            "requests": cycles[-1]["requests"]}


def share(tree):
    return {baud: {"with_exceptions": spoilt, "healthy": healthy,
                   "ratio": spoilt["mean_cycle_s"] / healthy["mean_cycle_s"]}
            for baud, (spoilt, healthy) in per_baud_cases(
                lambda b, e: share_run(tree, b, e), (True, False)).items()}


# ---- a long block at a low rate ----

def long_block(tree):
    with Sim(tree, ["--static", "--wire-timing"], 9600) as sim:
        out, _ = poll(tree, sim, ["--var", "name=block,area=3,address=0,count=123", "--cycles",
                                  "10", "--json"])
    cycles = cycle_reports(out)
    read = sum(1 for c in cycles if c["values"][0]["age_ms"] is not None
               and c["values"][0]["age_ms"] <= c["cycle_ms"])
    station = cycles[-1]["stations"][0]
    return {"cycles": len(cycles), "read": read, "timeouts": station["timeouts"],
            "mean_cycle_s": seconds_per(cycles, "cycle", skip=1),
            "wire_s": wire_s(9600, 8 + 5 + 2 * 123)}


# ---- late replies from a slave that queues requests ----

PAIR = ["--var", "name=a,area=3,address=0", "--var", "name=b,area=3,address=1000"]


def soak_run(tree, delay_ms, seed):
    with Sim(tree, ["--static", "--wire-timing", "--delay", "0.2", "--delay-ms", str(delay_ms),
                    "--seed", str(seed)], 115200) as sim:
        poll(tree, sim, PAIR + ["--write", "a=1", "--write", "b=2", "--timeout", "1000"])
        out, _ = poll(tree, sim, PAIR + ["--timeout", str(SOAK_TIMEOUT_MS), "--cycles",
                                         str(SOAK_EXCHANGES // 2), "--json"])
    expected = {"a": 1, "b": 2}
    swapped = 0
    cycles = json_lines(out)
    for cycle in cycles:
        swapped += any(v["age_ms"] is not None and v["values"][0] != expected[v["name"]]
                       for v in cycle["values"])
    station = cycles[-1]["stations"][0]
    return {"delay_ms": delay_ms, "exchanges": cycles[-1]["requests"],
            "cycles_with_a_swap": swapped, "late_replies": station["late_replies"],
            "unusable": station["unusable"], "timeouts": station["timeouts"]}


def soak(tree):
    delays = [round(SOAK_TIMEOUT_MS * d) for d in SOAK_DELAYS]
    jobs = [lambda d=d, i=i: soak_run(tree, d, 11 + i) for i, d in enumerate(delays)]
    return {"timeout_ms": SOAK_TIMEOUT_MS, "runs": side_by_side(jobs)}


# ---- a tag list against the physical minimum ----

def tag_list(directory, count=200, stations=4):
    """`count` variables over `stations` stations and all areas, below the reserved words."""
    state = 12345
    variables = []
    for i in range(count):
        state = (state * 1664525 + 1013904223) % 2**32
        area = (state >> 8) % 4
        state = (state * 1664525 + 1013904223) % 2**32
        where = (state >> 8) % 1000
        v = {"name": f"v{i}", "station": 1 + i % stations, "area": area}
        v["address"] = str(2 * where) if area == 3 else f"{where // 8}.{where % 8}"
        if area == 3:
            v["count"] = 1 + i % 4
        variables.append(v)
    return write_vars(directory, f"tags{count}.json", variables)


def frames_of_cycle(tree, sim, path):
    """(characters sent and received, requests) of one cycle: every block's
    request and good reply once, from the trace."""
    _, err = poll(tree, sim, ["--vars", path, "--multi-station", "--cycles", "2", "--trace"])
    # A trace line: its time, tx or rx, the station, then the frame's bytes.
    count = lambda line: len(line.split("  [")[0].split()) - 3
    lines = [line for line in err.splitlines() if " tx st" in line or " rx st" in line]
    blocks = {}
    for sent, got in zip(lines, lines[1:]):
        if " tx st" in sent and " rx st" in got and got.endswith(" us]"):
            blocks[sent.split(" ", 1)[1]] = count(sent) + count(got)
    return sum(blocks.values()), len(blocks)


def tags_run(tree, baud, path):
    with Sim(tree, ["--static", "--wire-timing", "--stations", "1,2,3,4"], baud) as sim:
        characters, requests = frames_of_cycle(tree, sim, path)
        out, _ = poll(tree, sim, ["--vars", path, "--multi-station", "--cycles", "6", "--json"])
    cycles = json_lines(out)
    minimum = wire_s(baud, characters) + requests * silence_s(baud)
    # The median cycle: a moment of the shared machine that delays the
    # simulator's pacing costs a retry and says nothing of the host.
    measured = statistics.median(c["cycle_ms"] for c in cycles[1:]) / 1000
    return {"requests": requests, "characters": characters, "minimum_s": minimum,
            "mean_cycle_s": measured, "ratio": measured / minimum}


def tags(tree, directory):
    path = tag_list(directory)
    return per_baud(lambda b: tags_run(tree, b, path))


# ---- the report at the cycle boundary ----

REPORT_VARIABLES = 2000
REPORT_STATIONS = 10
REPORT_CYCLES = 8


def trace_events(err):
    """(seconds, "tx" or "rx", the frame) of every frame in a --trace."""
    events = []
    for line in err.splitlines():
        if " tx st" in line or " rx st" in line:
            words = line.split("  [")[0].split()
            events.append((float(words[0]), words[1], " ".join(words[2:])))
    return events


def boundary_idle_ms(err):
    """The host's gap before each cycle's first request (its first frame
    again, after a reply to another request: not its retry), less its median
    gap between a reply and the next request; and that median."""
    events = trace_events(err)
    pairs, sent = [], None
    for a, b in zip(events, events[1:]):
        sent = a[2] if a[1] == "tx" else sent
        if a[1] == "rx" and b[1] == "tx":
            pairs.append((a, b, sent))
    usual = statistics.median(b[0] - a[0] for a, b, _ in pairs)
    first = events[0][2]
    return ([1000 * (b[0] - a[0] - usual) for a, b, sent in pairs
             if b[2] == first and sent != first], 1000 * usual)


def cycle_times_s(out, json_mode):
    if json_mode:
        return [c["cycle_ms"] / 1000 for c in cycle_reports(out)]
    return [float(ms) / 1000 for ms in re.findall(r"^cycle \d+: .* cycle ([0-9.]+) ms ", out,
                                                 re.MULTILINE)]


def reports_run(tree, baud, path, json_mode):
    mode = ["--json"] if json_mode else []
    stations = ",".join(str(s) for s in range(1, REPORT_STATIONS + 1))
    with Sim(tree, ["--static", "--wire-timing", "--stations", stations], baud) as sim:
        characters, requests = frames_of_cycle(tree, sim, path)
        args = ["--vars", path, "--multi-station", "--cycles", str(REPORT_CYCLES)] + mode
        out, _ = poll(tree, sim, args)
        _, err = poll(tree, sim, args + ["--trace"])
    minimum = wire_s(baud, characters) + requests * silence_s(baud)
    measured = statistics.median(cycle_times_s(out, json_mode)[1:])
    idle, usual = boundary_idle_ms(err)
    return {"requests": requests, "characters": characters, "minimum_s": minimum,
            "median_cycle_s": measured, "ratio": measured / minimum,
            "boundary_idle_ms": idle, "median_boundary_idle_ms": statistics.median(idle),
            "median_gap_ms": usual}


def reports(tree, directory, baud=115200):
    path = tag_list(directory, REPORT_VARIABLES, REPORT_STATIONS)
    with_json, plain = side_by_side([lambda: reports_run(tree, baud, path, True),
                                     lambda: reports_run(tree, baud, path, False)])
    return {str(baud): {"json": with_json, "plain": plain}}


# ---- a prompt stop ----

def stop_once(tree):
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen(
            [poll_program(tree), "--device", os.ttyname(slave),
             "--var", "name=w,area=3,address=0", "--timeout", "60000", "--trace"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        process.stderr.readline()  # the request is out: the wait for its reply has begun
        time.sleep(0.2)
        start = time.monotonic()
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=120)
        return time.monotonic() - start
    finally:
        os.close(master)
        os.close(slave)


def stop(tree, rounds=5):
    seconds = [stop_once(tree) for _ in range(rounds)]
    return {"seconds": seconds, "worst_s": max(seconds)}


# ---- replies through a USB adapter ----

USB_ADAPTER = ["--usb-latency", "16", "--usb-packet", "62"]
USB_BLOCKS = (1, 16, 60, 123)  # words, one block on each station
USB_EXCHANGES = 10000


def usb_run(tree, baud, adapter, path):
    sim_args = ["--static", "--wire-timing", "--stations", "1,2,3,4"] + (USB_ADAPTER if adapter else [])
    with Sim(tree, sim_args, baud) as sim:
        out, _ = poll(tree, sim, ["--vars", path, "--multi-station", "--cycles",
                                  str(USB_EXCHANGES // len(USB_BLOCKS)), "--json"])
    cycles = cycle_reports(out)
    last = cycles[-1]
    good = sum(1 for c in cycles for v in c["values"] if v["status"] == "good")
    # How the failed ones failed, over the stations.
    kinds = {kind: sum(s[kind] for s in last["stations"])
             for kind in ("timeouts", "crc_errors", "length_errors", "unusable", "late_replies")}
    return {"exchanges": last["requests"], "failed": last["requests"] - last["replies"],
            "retries": last["retries"], "give_ups": last["give_ups"], "failures": kinds,
            "good_value_share": good / sum(len(c["values"]) for c in cycles),
            "mean_cycle_s": seconds_per(cycles, "cycle")}


def usb(tree, directory):
    path = write_vars(directory, "usb.json", [
        {"name": f"w{words}", "station": 1 + i, "area": 3, "address": "0", "count": words}
        for i, words in enumerate(USB_BLOCKS)])
    out = {}
    for baud, (through, plain) in per_baud_cases(
            lambda b, a: usb_run(tree, b, a, path), (True, False)).items():
        out[baud] = {"usb_adapter": through, "no_packets": plain,
                     "cycle_ratio": through["mean_cycle_s"] / plain["mean_cycle_s"]}
    return out


FIGURES = ("exception", "share", "long", "tags", "reports", "stop", "soak", "usb")


def figures(args, directory):
    every = {"exception": lambda: exception(args.tree), "share": lambda: share(args.tree),
             "long": lambda: long_block(args.tree), "tags": lambda: tags(args.tree, directory),
             "reports": lambda: reports(args.tree, directory),
             "stop": lambda: stop(args.tree), "soak": lambda: soak(args.tree),
             "usb": lambda: usb(args.tree, directory)}
    wanted = FIGURES if not args.only else args.only.split(",")
    return {name: every[name]() for name in wanted}


if __name__ == "__main__":
    bench_main(__doc__, figures, {"--only": ""})
