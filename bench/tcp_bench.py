#!/usr/bin/env python3
"""The TCP links' figures: vantor-poll against vantor-sim on the loopback.

    tcp_bench.py BUILD_TREE OUT.json [--rounds N] [--late-seconds S]

  cycle  the 200-variable, 4-station tag list of line_bench.py read over
         Modbus TCP (modbus-tcp://) from vantor-sim --modbus-tcp, against
         bench-modbus-tcp-master (libmodbus's TCP master) reading the same
         registers in the same requests, the blocks vantor-poll sends (taken
         from its trace), and against the same master with one request per
         variable (the requests vantor-poll sends for the same list with
         every variable at a station of its own). Each of N rounds (5) runs
         the three one after the other, 12 cycles each, against the same
         simulator; a side's cycle in a round is the median of its cycles
         after the first, and the figures are the medians over the rounds.
  late   six blocks of four words, each word a value of its own, from a
         server that answers 20 % of the requests 300 to 2,000 ms late
         (--delay 0.2 --delay-ms 300-2000) and queues or drops the requests
         that come meanwhile, with the default time-out (200 ms and 50 ms
         for the network), for S seconds (120): RTU frames over TCP (tcp://)
         and Modbus TCP, the four runs side by side: the values shown good
         with another block's data.
"""
import json
import os
import statistics
import subprocess
import tempfile

from bench_support import bench_main, check_exit, json_lines, poll_program, side_by_side, write_vars
from line_bench import tag_list

CYCLES = 50
BLOCKS = 6
WORDS = 4


class TcpSim:
    """A vantor-sim serving on a free loopback port, for the length of a `with`."""

    def __init__(self, tree, carrier, args):
        option = "--tcp" if carrier == "tcp" else "--modbus-tcp"
        self.process = subprocess.Popen(
            [os.path.join(tree, "tools/sim/vantor-sim"), option, "0", "--baud", "115200",
             "--quiet"] + args, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("ready "):
            raise RuntimeError(f"vantor-sim did not start: {line!r}")
        self.url = line.split()[1]
        self.port = int(self.url.rsplit(":", 1)[1])

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.process.terminate()
        self.process.wait()


def poll(tree, sim, args, timeout=900):
    command = [poll_program(tree), "--device", sim.url, "--baud", "115200", "--parity",
               "none"] + args
    run = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    check_exit(command, run.returncode, run.stderr)
    return run.stdout, run.stderr


# ---- a cycle of the tag list ----

def requests_of(trace):
    """(unit, function, address, count) of each request of one cycle, in the
    order sent, from a --trace: the RTU frame after "tx stN"."""
    requests = []
    for line in trace.splitlines():
        parts = line.split()
        if len(parts) >= 9 and parts[1] == "tx" and parts[2].startswith("st"):
            b = [int(x, 16) for x in parts[3:9]]
            requests.append((b[0], b[1], b[2] << 8 | b[3], b[4] << 8 | b[5]))
    return requests


def one_cycle(tree, sim, path, stations):
    _, err = poll(tree, sim, ["--vars", path, "--multi-station", "--cycles", "1", "--trace"])
    requests = requests_of(err)
    # Station s of the variables at a station of their own stands for the
    # station of the variable it holds.
    return [(stations[unit] if stations else unit, f, a, n) for unit, f, a, n in requests]


def per_variable_list(tag_path, directory):
    """The tag list with every variable at a station of its own (1 to 200),
    and the station each of those stands for."""
    import json
    with open(tag_path) as f:
        variables = json.load(f)["variables"]
    alone = [dict(v, station=i + 1) for i, v in enumerate(variables)]
    return (write_vars(directory, "alone.json", alone),
            {i + 1: v["station"] for i, v in enumerate(variables)})


def master(tree, sim, requests, directory, name):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.writelines(f"{u} {fn} {a} {n}\n" for u, fn, a, n in requests)
    command = [os.path.join(tree, "bench/bench-modbus-tcp-master"), "127.0.0.1", str(sim.port),
               str(CYCLES), path]
    run = subprocess.run(command, capture_output=True, text=True, timeout=300, check=True)
    out = json.loads(run.stdout)
    return {"cycle_ms": statistics.median(out["cycle_ms"][1:]), "failed": out["failed"],
            "requests": out["requests"]}


def vantor(tree, sim, path):
    """vantor-poll's cycles, each timed from its first request to its last
    reply: with --interval the cycle clock starts after the pause, so that
    the JSON of the last cycle's 200 values, printed in between (several
    milliseconds), is not counted; the master prints nothing."""
    out, _ = poll(tree, sim, ["--vars", path, "--multi-station", "--cycles", str(CYCLES),
                              "--interval", "1", "--json"])
    cycles = [c for c in json_lines(out) if not c.get("summary")]
    last = cycles[-1]
    return {"cycle_ms": statistics.median(c["cycle_ms"] for c in cycles[1:]),
            "failed": last["requests"] - last["replies"]}


def cycle(tree, directory, rounds):
    path = tag_list(directory)
    alone_path, stations = per_variable_list(path, directory)
    with TcpSim(tree, "modbus-tcp", ["--static", "--stations",
                                     ",".join(str(s) for s in range(1, 201))]) as many:
        per_variable = one_cycle(tree, many, alone_path, stations)
    runs = []
    with TcpSim(tree, "modbus-tcp", ["--static", "--stations", "1,2,3,4"]) as sim:
        blocks = one_cycle(tree, sim, path, None)
        for _ in range(int(rounds)):
            ours = vantor(tree, sim, path)
            same = master(tree, sim, blocks, directory, "blocks.txt")
            single = master(tree, sim, per_variable, directory, "single.txt")
            runs.append({"vantor": ours, "libmodbus_blocks": same,
                         "libmodbus_per_variable": single,
                         "ratio": ours["cycle_ms"] / same["cycle_ms"],
                         "speedup": single["cycle_ms"] / ours["cycle_ms"]})
    med = lambda f: statistics.median(f(r) for r in runs)
    return {"variables": len(per_variable), "blocks": len(blocks),
            "per_variable_requests": len(per_variable),
            "vantor_cycle_ms": med(lambda r: r["vantor"]["cycle_ms"]),
            "libmodbus_cycle_ms": med(lambda r: r["libmodbus_blocks"]["cycle_ms"]),
            "per_variable_cycle_ms": med(lambda r: r["libmodbus_per_variable"]["cycle_ms"]),
            "ratio": med(lambda r: r["ratio"]), "speedup": med(lambda r: r["speedup"]),
            "failed": sum(r[k]["failed"] for r in runs
                          for k in ("vantor", "libmodbus_blocks", "libmodbus_per_variable")),
            "rounds": runs}


# ---- late replies ----

def block_values(block):
    return [10 * block + word + 1 for word in range(WORDS)]


def late_run(tree, carrier, busy, seconds, seed):
    variables = []
    for block in range(BLOCKS):
        variables += ["--var", f"name=b{block},area=3,address={800 * block},count={WORDS}"]
    writes = []
    for block in range(BLOCKS):
        writes += ["--write", f"b{block}=" + ",".join(str(v) for v in block_values(block))]
    with TcpSim(tree, carrier, ["--static", "--delay", "0.2", "--delay-ms", "300-2000",
                                "--busy", busy, "--seed", str(seed)]) as sim:
        # Long enough for the latest reply: every block holds its values.
        poll(tree, sim, variables + writes + ["--timeout", "2500"])
        out, _ = poll(tree, sim, variables + ["--duration", str(seconds), "--json"])
    shown = wrong = 0
    cycles = [c for c in json_lines(out) if not c.get("summary")]
    for c in cycles:
        for v in c["values"]:
            if v["status"] != "good":
                continue
            shown += 1
            wrong += v["values"] != block_values(int(v["name"][1:]))
    # A short run may end before its first cycle does.
    last = cycles[-1] if cycles else {}
    station = last["stations"][0] if cycles else {}
    counted = lambda o, key: o.get(key, 0)
    return {"carrier": carrier, "busy": busy, "seconds": seconds, "cycles": len(cycles),
            "exchanges": counted(last, "requests"), "good_values_shown": shown,
            "shown_with_another_blocks_data": wrong,
            "late_replies": counted(station, "late_replies"),
            "timeouts": counted(station, "timeouts"), "syncs": counted(station, "syncs"),
            "unusable": counted(station, "unusable"), "give_ups": counted(last, "give_ups")}


def late(tree, seconds):
    cases = [(c, b) for c in ("tcp", "modbus-tcp") for b in ("queue", "drop")]
    return {"runs": side_by_side([lambda c=c, b=b, i=i: late_run(tree, c, b, seconds, 21 + i)
                                  for i, (c, b) in enumerate(cases)])}


def figures(args, directory):
    return {"cycle": cycle(args.tree, directory, args.rounds),
            "late": late(args.tree, int(args.late_seconds))}


if __name__ == "__main__":
    print(json.dumps(bench_main(__doc__, figures, {"--rounds": 7, "--late-seconds": 120}),
                     indent=1))
