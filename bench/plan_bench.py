#!/usr/bin/env python3
"""The poll plan's figures: vantor-poll against vantor-sim as a person runs them.

    plan_bench.py BUILD_TREE OUT.json [--dead-seconds S]

Every comparison runs both sides at the same time, each against a simulator
of its own, so that a noisy moment of the shared machine falls on both:

  hole     a block of 3 variables over a hole: variables updated per cycle
           from the 4th cycle on, split (the default) and --no-split;
  dead     1 of 5 stations dead: mean cycle over S seconds (60) against the
           same file without the dead station, and without demotion;
  faults   one-shot writes failed at 30 % injected faults, --retries 2;
  purges   1,000 writes through --commands while a block gives up in every
           cycle (single-station mode), then every acknowledged one read back;
  cost     the host's cycle with 200,000 variables against one variable per
           station over the same blocks.

The first four run against `vantor-sim --wire-timing` at 115200 and 19200
baud; the last over a bare pseudo-terminal, where the host's own work shows.
"""
import re
import statistics

from bench_support import (Sim, bench_main, cycle_reports, json_lines, mean_cycle_ms, per_baud,
                           per_baud_cases, poll, side_by_side, write_vars)


# ---- a hole ----

HOLE_VARS = ["--var", "name=a,area=3,address=0,count=4", "--var", "name=h,area=3,address=20",
             "--var", "name=c,area=3,address=40"]


def hole_run(tree, baud, split):
    with Sim(tree, ["--static", "--wire-timing", "--hole", "1:3:10"], baud) as sim:
        out, _ = poll(tree, sim, HOLE_VARS + ["--cycles", "10", "--json"] +
                      ([] if split else ["--no-split"]))
    cycles = cycle_reports(out)
    updated = []
    for cycle in cycles[3:]:
        fresh = [v for v in cycle["values"]
                 if v["status"] == "good" and v["age_ms"] is not None
                 and v["age_ms"] <= cycle["cycle_ms"]]
        updated.append(len(fresh))
    statuses = {v["name"]: v["status"] for v in cycles[-1]["values"]}
    return {"updated_per_cycle": updated, "least": min(updated), "statuses": statuses}


def hole(tree):
    return {baud: {"split": split, "no_split": whole} for baud, (split, whole) in
            per_baud_cases(lambda b, s: hole_run(tree, b, s), (True, False)).items()}


# ---- a dead station ----

def station_vars(stations):
    # Three blocks per station: words 0, 200 and 400 are too far apart to merge.
    return [{"name": f"s{s}w{w}", "station": s, "area": 3, "address": str(2 * w)}
            for s in stations for w in (0, 200, 400)]


def dead_run(tree, baud, seconds, files, dead, demote):
    stations = "1,2,3,4,5" if dead else "1,2,3,4"
    sim_args = ["--static", "--wire-timing", "--stations", stations]
    if dead:
        sim_args += ["--down", "5:0-1000000"]
    with Sim(tree, sim_args, baud) as sim:
        args = ["--multi-station", "--vars", files[dead], "--commands", "--duration",
                str(seconds)]
        if not demote:
            args += ["--offline-after", "1000"]
        _, err = poll(tree, sim, args)
    mean, cycles = mean_cycle_ms(err)
    return {"mean_cycle_ms": mean, "cycles": cycles}


def dead(tree, seconds, directory):
    files = {True: write_vars(directory, "five.json", station_vars(range(1, 6))),
             False: write_vars(directory, "four.json", station_vars(range(1, 5)))}
    cases = [(True, True), (False, True), (True, False)]
    out = {}
    for baud, (with_dead, healthy, no_demotion) in per_baud_cases(
            lambda b, c: dead_run(tree, b, seconds, files, *c), cases).items():
        out[baud] = {
            "with_dead": with_dead, "healthy": healthy, "no_demotion": no_demotion,
            "ratio": with_dead["mean_cycle_ms"] / healthy["mean_cycle_ms"],
            "ratio_no_demotion": no_demotion["mean_cycle_ms"] / healthy["mean_cycle_ms"]}
    return out


# ---- writes under injected faults ----

def write_answers(out):
    return [a for a in json_lines(out) if a.get("command") == "write"]


def faults_run(tree, baud, writes):
    with Sim(tree, ["--static", "--wire-timing", "--drop", "0.1", "--corrupt", "0.1",
                    "--truncate", "0.1", "--seed", "5"], baud) as sim:
        commands = "".join(f"write w={i}\n" for i in range(1, writes + 1))
        out, _ = poll(tree, sim, ["--var", "name=w,area=3,address=40", "--commands", "--json",
                                  "--retries", "2", "--timeout", "50"], commands)
    got = write_answers(out)
    failed = sum(1 for a in got if not a["ok"])
    return {"writes": writes, "answered": len(got), "failed": failed,
            "failed_share": failed / writes}


def faults(tree):
    return per_baud(lambda b: faults_run(tree, b, 300))


# ---- writes while a block gives up in every cycle ----

def purges_run(tree, baud, writes, directory):
    variables = [{"name": f"w{i}", "area": 3, "address": str(2 * (1000 + i))}
                 for i in range(writes)]
    variables.append({"name": "h", "area": 3, "address": str(2 * 5000)})
    path = write_vars(directory, f"purges{baud}.json", variables)
    with Sim(tree, ["--static", "--wire-timing", "--hole", "1:3:5000"], baud) as sim:
        commands = "".join(f"write w{i}={i + 1}\n" for i in range(writes))
        out, _ = poll(tree, sim, ["--vars", path, "--no-split", "--commands", "--json"],
                      commands)
        got = write_answers(out)
        ok = {a["name"]: int(a["value"]) for a in got if a["ok"]}
        readback, _ = poll(tree, sim, ["--vars", path, "--no-split", "--once", "--json"])
    values = {v["name"]: v["values"][0] for v in json_lines(readback)[0]["values"]}
    missing = sum(1 for name, value in ok.items() if values.get(name) != value)
    return {"writes": writes, "answered": len(got), "ok": len(ok),
            "failed": len(got) - len(ok), "ok_not_in_memory": missing}


def purges(tree, directory):
    return per_baud(lambda b: purges_run(tree, b, 1000, directory))


# ---- host cost per cycle ----

STATIONS = 10
WORDS = 20000  # per station, below the simulator's reserved words: 200,000 variables in all


def cost_run(tree, path, sim):
    """The mean cycle of 40, with no reports to print: the host's poll loop alone."""
    _, err = poll(tree, sim, ["--vars", path, "--multi-station", "--commands", "--cycles", "40",
                              "--silence", "0", "--late-guard", "0"])
    return float(re.findall(r"\(mean ([0-9.]+)\)", err)[-1])


def cost(tree, directory, rounds=9):
    many = write_vars(directory, "many.json", [
        {"name": f"s{s}w{w}", "station": s, "area": 3, "address": str(2 * w)}
        for s in range(1, STATIONS + 1) for w in range(WORDS)])
    few = write_vars(directory, "few.json", [
        {"name": f"s{s}", "station": s, "area": 3, "address": "0", "count": WORDS}
        for s in range(1, STATIONS + 1)])
    stations = ",".join(str(s) for s in range(1, STATIONS + 1))
    many_ms, few_ms = [], []
    with Sim(tree, ["--static", "--stations", stations], 115200) as a, \
            Sim(tree, ["--static", "--stations", stations], 115200) as b:
        for _ in range(rounds):
            m, f = side_by_side([lambda: cost_run(tree, many, a), lambda: cost_run(tree, few, b)])
            many_ms.append(m)
            few_ms.append(f)
    return {"variables": STATIONS * WORDS, "blocks": STATIONS * -(-WORDS // 123),
            "many_ms": many_ms, "few_ms": few_ms,
            "ratio": statistics.median(m / f for m, f in zip(many_ms, few_ms))}


def figures(args, directory):
    return {"hole": hole(args.tree), "faults": faults(args.tree),
            "purges": purges(args.tree, directory), "cost": cost(args.tree, directory),
            "dead": dead(args.tree, args.dead_seconds, directory)}


if __name__ == "__main__":
    bench_main(__doc__, figures, {"--dead-seconds": 60})
