#!/usr/bin/env python3
"""Learnt time-outs: vantor-poll --timeout auto against the fixed 200 ms.

    timeout_bench.py BUILD_TREE OUT.json

Both sides run at the same time, each against a vantor-sim --wire-timing of
its own (the host with 11-bit characters, as the simulator paces them):

  dead    a slave that answers every request 4 ms late (so within 5 ms),
          at 115200 and 19200 baud, that stops answering 2 s after the
          start: the time from its last good reply to its state "offline"
          (3 give-ups of 3 tries each), median of 3 rounds;
  jitter  a healthy slave at 115200 baud whose replies are now and then
          late: 5 % of them by 2 and 5 ms, 0.5 % by 10 and 20 ms, for 20 s:
          give-ups, retries, time-outs and late replies, and the time-out
          the station ended with.
"""
import statistics

import bench_support
from bench_support import BAUDS, Sim, bench_main, cycle_reports, side_by_side

WORD = ["--var", "name=w,area=3,address=0"]
MODES = {"fixed": [], "auto": ["--timeout", "auto"]}
DEAD_ROUNDS = 3
DIES_AFTER_S = 2
JITTER = ((0.05, 2), (0.05, 5), (0.005, 10), (0.005, 20))  # (share, delay in ms)
JITTER_S = 20


def poll(tree, sim, args):
    """vantor-poll with 11-bit characters, as the simulator paces them."""
    return bench_support.poll(tree, sim, args, parity="even")


def station(cycle):
    return cycle["stations"][0]


# ---- a station that dies ----

def dead_run(tree, baud, mode):
    sim_args = ["--static", "--wire-timing", "--delay", "1", "--delay-ms", "4",
                "--down", f"1:{DIES_AFTER_S}-1000"]
    with Sim(tree, sim_args, baud) as sim:
        out, _ = poll(tree, sim, WORD + MODES[mode] + ["--duration", str(DIES_AFTER_S + 8),
                                                        "--json"])
    cycles = cycle_reports(out)
    last_good = max((c for c in cycles if station(c)["good"] > 0),
                    key=lambda c: station(c)["good"])
    first_good = next(c for c in cycles if station(c)["good"] == station(last_good)["good"])
    offline = next(c for c in cycles if station(c)["state"] == "offline")
    before = station(first_good)
    return {"found_dead_s": (offline["elapsed_ms"] - first_good["elapsed_ms"]) / 1000,
            "timeout_ms": before.get("timeout_ms", 200),
            "latency_p99_ms": before["latency_p99_ms"],
            "tries": station(offline)["requests"] - before["requests"]}


def dead(tree):
    cases = [(b, m) for b in BAUDS for m in MODES]
    rounds = [side_by_side([lambda b=b, m=m: dead_run(tree, b, m) for b, m in cases])
              for _ in range(DEAD_ROUNDS)]
    out = {}
    for i, (baud, mode) in enumerate(cases):
        runs = [r[i] for r in rounds]
        out.setdefault(str(baud), {})[mode] = {
            "found_dead_s": statistics.median(r["found_dead_s"] for r in runs), "runs": runs}
    for sides in out.values():
        sides["ratio"] = sides["fixed"]["found_dead_s"] / sides["auto"]["found_dead_s"]
    return out


# ---- a healthy line with jitter ----

def jitter_run(tree, share, delay_ms, mode):
    sim_args = ["--static", "--wire-timing", "--delay", str(share), "--delay-ms",
                str(delay_ms), "--seed", "7"]
    with Sim(tree, sim_args, 115200) as sim:
        out, _ = poll(tree, sim, WORD + MODES[mode] + ["--duration", str(JITTER_S), "--json"])
    last = station(cycle_reports(out)[-1])
    return {key: last.get(key) for key in ("requests", "good", "give_ups", "retries",
                                           "timeouts", "late_replies", "unusable",
                                           "latency_p99_ms", "timeout_ms")}


def jitter(tree):
    cases = [(s, d, m) for s, d in JITTER for m in MODES]
    results = side_by_side([lambda s=s, d=d, m=m: jitter_run(tree, s, d, m) for s, d, m in cases])
    out = []
    for k, (share, delay_ms) in enumerate(JITTER):
        fixed, auto = results[2 * k], results[2 * k + 1]
        out.append({"share": share, "delay_ms": delay_ms, "fixed": fixed, "auto": auto})
    return out


def figures(args, directory):
    return {"dead": dead(args.tree), "jitter": jitter(args.tree)}


if __name__ == "__main__":
    bench_main(__doc__, figures)
