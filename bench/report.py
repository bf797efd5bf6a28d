#!/usr/bin/env python3
"""Turns the raw outputs of one benchmark run into the figures table.

    report.py RAW_DIR --json OUT.json [--plot OUT.png] [--table docs/benchmarks.md]
              [--headlines README.md]

RAW_DIR holds what scripts/run-benchmarks.sh collected: the Google Benchmark
JSON of each program, exchanges.json and readers.json of link_bench,
growth.json, memory.json, plan.json, mqtt.json, line.json, timeout.json,
reconnect.json and tcp.json. Prints the
table, writes every figure (and the raw numbers it came from) as JSON, plots
the growth figures with gnuplot. With --table it replaces the table between
the table markers of that file with the whole table, with --headlines the one
between the headline markers with the headline rows only.
"""
import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys

from bench_support import silence_s, wire_s

TABLE_MARKERS = ("<!-- benchmark table: begin -->", "<!-- benchmark table: end -->")
HEADLINE_MARKERS = ("<!-- benchmark headlines: begin -->", "<!-- benchmark headlines: end -->")


def load(raw_dir, name):
    with open(os.path.join(raw_dir, name)) as f:
        return json.load(f)


def aggregates(gbench, name):
    """run_name -> the aggregate `name` ("median", "min") of its repetitions."""
    return {b["run_name"]: b for b in gbench["benchmarks"] if b.get("aggregate_name") == name}


def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["cpu_time"] * scale


def si_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds:.3g} s"


def rate(value):
    return f"{value:,.0f}/s"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, what, value, ratio, goal, met, data=None, headline=False):
        """headline: the row is one of the few the README shows."""
        self.rows.append({"figure": figure, "what": what, "value": value, "ratio": ratio,
                          "goal": goal, "met": met, "data": data, "headline": headline})

    @staticmethod
    def met_text(met):
        return "—" if met is None else ("yes" if met else "NO")

    def cells(self, row):
        ratio = row["ratio"]
        ratio_text = "" if ratio is None else (f"{ratio:.2e}" if ratio < 0.01 else f"{ratio:.3g}")
        return [str(row["figure"]), row["what"], row["value"], ratio_text, row["goal"],
                self.met_text(row["met"])]

    HEADER = ["#", "figure", "value", "ratio", "goal", "met?"]

    def text(self):
        lines = [self.HEADER] + [self.cells(r) for r in self.rows]
        widths = [max(len(line[i]) for line in lines) for i in range(len(self.HEADER))]
        fmt = lambda line: "  ".join(c.ljust(w) for c, w in zip(line, widths)).rstrip()
        out = [fmt(lines[0]), fmt(["-" * w for w in widths])]
        return "\n".join(out + [fmt(line) for line in lines[1:]])

    def markdown(self, headlines_only=False):
        rows = [r for r in self.rows if r["headline"] or not headlines_only]
        out = ["| " + " | ".join(self.HEADER) + " |", "|" + "---|" * len(self.HEADER)]
        out += ["| " + " | ".join(self.cells(r)) + " |" for r in rows]
        return "\n".join(out)


def driver_cost(table, driver):
    kinds = [("WordRead/words:1", "1-word read", 8, 7),
             ("WordRead/words:125", "125-word read", 8, 255),
             ("RegisterWrite/words:1", "16-bit write", 8, 8),
             ("RegisterWrite/words:123", "123-register write", 255, 8)]
    for name, what, request, reply in kinds:
        b = driver[name]
        wire = wire_s(115200, request + reply) + 2 * silence_s(115200)
        cost = ns(b) * 1e-9
        table.add(1, f"driver CPU per exchange, {what}, of its wire time at 115200",
                  f"{si_time(cost)} of {si_time(wire)}", cost / wire, "<= 5.1e-5",
                  cost / wire <= 5.1e-5, {"cpu_ns": ns(b), "wire_s": wire},
                  headline=name == "WordRead/words:1")


def exchanges(table, report):
    for c in report["comparisons"]:
        where = f"{c['link']}, {c['words']}-word block"
        table.add(2, f"exchanges/s vantor-poll vs libmodbus master, {where}",
                  f"{rate(c['vantor_per_s'])} vs {rate(c['libmodbus_per_s'])}", c["ratio"],
                  ">= 1.2x", c["ratio"] >= 1.2, c,
                  headline=c["link"] == "vantor-sim" and c["words"] == 1)
    first = report["comparisons"][0]
    ours, theirs = first["vantor_median_run"], first["libmodbus_median_run"]
    calls = ours["read_write_calls_per_exchange"]
    table.add(2, "system calls per exchange in the read/write path (vantor vs libmodbus)",
              f"{calls:.2f} (+{ours['flush_per_exchange']:.0f} flush, "
              f"+{ours['drain_per_exchange']:.0f} drain) vs "
              f"{theirs['read_write_calls_per_exchange']:.2f}",
              None, "<= 3", calls <= 3)
    for c in report["comparisons"]:
        where = f"{c['link']}, {c['words']}-word block"
        table.add(2, f"ceiling: bare master (write, poll, read; no protocol) vs libmodbus, {where}",
                  rate(c["bare_master_per_s"]), c["bare_master_ratio"], "—", None)
    for c in report["comparisons"]:
        if c["words"] == 1:
            table.add(2, f"what if: vantor-poll without flush and drain, {c['link']}, 1-word block",
                      rate(c["vantor_without_flush_drain_per_s"]),
                      c["ratio_without_flush_drain"], "—", None)
    silent = [c for c in report["comparisons"] if c["words"] == 1]
    table.add(2, "vantor-poll exchanges/s with the 1.75 ms silence on ("
              + ", ".join(c["link"] for c in silent) + "), 1-word block",
              " / ".join(rate(c["vantor_with_silence_per_s"]) for c in silent), None, "—", None)
    u = ours["us_per_exchange"]
    table.add(2, "where a 1-word exchange's time goes (openpty, vantor)",
              f"waiting {u['waiting_for_reply']:.1f} µs, other calls "
              f"{u['other_system_calls']:.1f} µs, driver {u['driver']:.1f} µs, "
              f"host {u['host_code']:.1f} µs", None, "—", None)


def cycle(table, vars_bench):
    b = vars_bench["BM_PlantCycle"]
    table.add(3, f"requests per poll cycle, {b['variables']:.0f} variables compiled vs one each",
              f"{b['requests']:.0f} vs {b['requests_one_per_variable']:.0f}", b["request_ratio"],
              "—", None, headline=True)
    for baud in (19200, 115200):
        ours, single = b[f"cycle_ms_{baud}"], b[f"cycle_one_per_variable_ms_{baud}"]
        table.add(3, f"poll cycle time at {baud} baud, compiled vs one request each",
                  f"{si_time(ours / 1e3)} vs {si_time(single / 1e3)}", ours / single, "—", None,
                  headline=baud == 19200)


def growth(table, report):
    """Rows and plot series from growth_bench: all sizes measured side by side
    in each round; the growth is the median over the rounds of the cost at
    100,000 over the cost at 10."""
    series = []
    for key, what, goal in (("compile_ns_per_variable", "ReCreatReadVarList per variable", 1.5),
                            ("get_register_data_ns_per_call", "GetRegisterData per call", 1.2)):
        points = report[key]["points"]
        ratio = report[key]["growth"]
        (first_n, first), (last_n, last) = points[0], points[-1]
        table.add(4, f"growth of {what}, multi-station, {first_n:,} to {last_n:,}",
                  f"{first:.0f} ns -> {last:.0f} ns", ratio, f"<= {goal}x", ratio <= goal,
                  {"points": points})
        series.append(points)
    return series


def reader_load(r):
    how = "flat out" if r["pace_ns"] == 0 else f"{1e9 / r['pace_ns']:,.0f} reads/s each"
    return f"{r['readers']} reader{'s' if r['readers'] > 1 else ''} {how}"


def store_name(store):
    return "multi-station" if store["multi_station"] else "single station"


def readers(table, report):
    """Rows from link_bench readers, for each store of the image."""
    for store in report["stores"]:
        quiet = store["uncontended_read_p99_ns"]
        for r in store["by_readers"]:
            table.add(5, f"GetRegisterData p99, {store_name(store)}, {reader_load(r)}, "
                      "beside the poll loop",
                      f"{r['read_p99_ns']:.0f} ns (alone {quiet:.0f} ns, readers only "
                      f"{r['readers_only_p99_ns']:.0f} ns)", r["p99_ratio"], "<= 2x",
                      r["p99_ratio"] <= 2, r)
    for store in report["stores"]:
        for r in store["by_readers"]:
            table.add(5, f"poll loop slowed by {reader_load(r)}, {store_name(store)}",
                      f"{100 * r['poll_slowdown']:.1f} % ({rate(r['poll_alone_per_s'])} alone; "
                      f"driver {r['driver_us_per_exchange_alone']:.2f} -> "
                      f"{r['driver_us_per_exchange_beside_readers']:.2f} µs per exchange)",
                      None, "< 3 %", r["poll_slowdown"] < 0.03)


def data_access(table, image):
    """The single-station read of one word, from image_bench."""
    b = image["BM_GetOneWord/multi:0/cells:10"]
    table.add(10, "GetRegisterData, single station, 1 word", f"{ns(b):.0f} ns", None,
              "<= 65 ns", ns(b) <= 65, {"cpu_ns": ns(b)}, headline=True)


def memory(table, m):
    mib = 1 << 20
    table.add(6, "resident size, host with Qt Core, then the library loaded and idle",
              f"{m['host_before_load_bytes'] / mib:.1f} MiB, +{m['library_idle_bytes'] / 1024:.0f} KiB",
              None, "—", None)
    table.add(6, f"resident growth with {m['variables']:,} variables compiled "
              f"({m['blocks']:,} blocks), bytes per variable",
              f"+{m['driver_bytes_per_variable'] * m['variables'] / mib:.1f} MiB, "
              f"{m['driver_bytes_per_variable']:.1f} B/variable", None, "—", None)


def poll_plan(table, p):
    for baud, r in p["hole"].items():
        split, whole = r["split"], r["no_split"]
        bad = [n for n, status in split["statuses"].items() if status == "bad-address"]
        table.add(7, f"a block of 3 variables over a hole, variables updated per cycle from "
                  f"the 4th cycle on, {baud} baud",
                  f"{split['least']} of 3, {len(bad)} bad address (--no-split: {whole['least']} of 3)",
                  None, "2 of 3, the third bad address", split["least"] >= 2 and len(bad) == 1)
    for baud, r in p["dead"].items():
        table.add(7, f"1 of 5 stations dead, mean cycle of the other four over 60 s, {baud} baud",
                  f"{r['with_dead']['mean_cycle_ms']:.1f} ms vs {r['healthy']['mean_cycle_ms']:.1f} ms "
                  f"(without demotion {r['ratio_no_demotion']:.1f}x)",
                  r["ratio"], "<= 1.15x", r["ratio"] <= 1.15, headline=baud == "115200")
    for baud, r in p["faults"].items():
        table.add(7, f"one-shot writes failed at 30 % injected faults, --retries 2, {baud} baud",
                  f"{r['failed']} of {r['writes']} ({100 * r['failed_share']:.1f} %)",
                  None, "<= 5 %", r["failed_share"] <= 0.05)
    for baud, r in p["purges"].items():
        table.add(7, f"{r['writes']:,} writes through --commands while a block gives up every "
                  f"cycle, {baud} baud",
                  f"{r['answered']} answered ({r['ok']} ok, {r['failed']} failed), "
                  f"{r['ok_not_in_memory']} ok not in the PLC", None,
                  "all answered, every ok in the PLC",
                  r["answered"] == r["writes"] and r["ok_not_in_memory"] == 0)
    c = p["cost"]
    table.add(7, f"cycle with {c['variables']:,} variables against one variable per station "
              f"over the same {c['blocks']:,} blocks",
              f"{statistics.median(c['many_ms']):.0f} ms vs {statistics.median(c['few_ms']):.0f} ms",
              c["ratio"], "<= 1.1x", c["ratio"] <= 1.1)


# The tag list's cycle against its physical minimum, by rate.
TAGS_GOAL = {"115200": 1.02, "19200": 1.01}


def line(table, l):
    for baud, r in l["exception"].items():
        e, h = r["exception"], r["healthy"]
        table.add(9, f"an exception exchange against its wire time plus two silences, {baud} baud",
                  f"{si_time(e['per_exchange_s'])} of {si_time(r['minimum_s'])} "
                  f"(healthy exchange {si_time(h['per_exchange_s'])}, time-outs {e['timeouts']})",
                  r["ratio"], "<= 1.2x", r["ratio"] <= 1.2)
    for baud, r in l["share"].items():
        table.add(9, f"cycle of 10 blocks with 5 % exception replies against the healthy cycle, "
                  f"{baud} baud",
                  f"{si_time(r['with_exceptions']['mean_cycle_s'])} vs "
                  f"{si_time(r['healthy']['mean_cycle_s'])} "
                  f"({r['with_exceptions']['exceptions']} exceptions)",
                  r["ratio"], "<= 1.1x", r["ratio"] <= 1.1)
    g = l["long"]
    table.add(9, "a 123-word block at 9600 baud with the default options, cycles it was read in",
              f"{g['read']} of {g['cycles']}, cycle {si_time(g['mean_cycle_s'])} "
              f"(wire {si_time(g['wire_s'])})", None, "every cycle", g["read"] == g["cycles"])
    for run in l["soak"]["runs"]:
        late = run["delay_ms"] / l["soak"]["timeout_ms"]
        table.add(9, f"cycles showing one block's values for another, 20 % of the replies "
                  f"{late:g} time-outs late ({l['soak']['timeout_ms']} ms time-out) from a "
                  f"slave that queues requests",
                  f"{run['cycles_with_a_swap']} in {run['exchanges']:,} exchanges "
                  f"({run['late_replies']} late replies caught)", None, "0",
                  run["cycles_with_a_swap"] == 0)
    for baud, r in l["tags"].items():
        table.add(9, f"cycle of a 200-variable, 4-station tag list against the physical minimum "
                  f"of its frames, {baud} baud",
                  f"{si_time(r['mean_cycle_s'])} vs {si_time(r['minimum_s'])} "
                  f"({r['requests']} requests)", r["ratio"], f"<= {TAGS_GOAL[baud]}x",
                  r["ratio"] <= TAGS_GOAL[baud])
    for baud, r in l.get("usb", {}).items():
        u, n = r["usb_adapter"], r["no_packets"]
        table.add(9, f"failed exchanges through a USB adapter (62-byte packets, 16 ms latency "
                  f"timer), 4 stations with blocks of 1 to 123 words, default options, {baud} baud",
                  f"{u['failed']} of {u['exchanges']:,} (without packets {n['failed']} of "
                  f"{n['exchanges']:,}); cycle {si_time(u['mean_cycle_s'])} vs "
                  f"{si_time(n['mean_cycle_s'])} without packets", r["cycle_ratio"], "0 failed",
                  u["failed"] == 0)
    for baud, r in l.get("reports", {}).items():
        for mode, what in (("json", "with --json"), ("plain", "plain lines")):
            m = r[mode]
            table.add(9, f"cycle of 2,000 variables on 10 stations against the physical minimum, "
                      f"{what}, {baud} baud",
                      f"{si_time(m['median_cycle_s'])} vs {si_time(m['minimum_s'])} "
                      f"({m['requests']} requests; the line idle "
                      f"{m['median_boundary_idle_ms']:.1f} ms at each cycle boundary)",
                      m["ratio"], "<= 1.02x", m["ratio"] <= 1.02, headline=mode == "json")
    s = l["stop"]
    table.add(9, "stop after SIGTERM with --timeout 60000, worst of 5",
              si_time(s["worst_s"]), None, "<= 0.1 s", s["worst_s"] <= 0.1, headline=True)


def learnt_timeouts(table, t):
    for baud, r in t["dead"].items():
        fixed, auto = r["fixed"], r["auto"]
        timeout = statistics.median(run["timeout_ms"] for run in auto["runs"])
        table.add(11, f"a slave answering within 5 ms that dies, found dead (offline), "
                  f"--timeout auto vs 200 ms, {baud} baud",
                  f"{si_time(auto['found_dead_s'])} vs {si_time(fixed['found_dead_s'])} "
                  f"(learnt {timeout:.1f} ms)", r["ratio"], ">= 5x", r["ratio"] >= 5,
                  headline=baud == "19200")
    for r in t["jitter"]:
        fixed, auto = r["fixed"], r["auto"]
        table.add(11, f"give-ups on a healthy line, {r['share'] * 100:g} % of the replies "
                  f"{r['delay_ms']} ms late, --timeout auto vs 200 ms, 115200 baud",
                  f"{auto['give_ups']} vs {fixed['give_ups']} in {auto['requests']:,} exchanges "
                  f"(retries {auto['retries']} vs {fixed['retries']}, late replies "
                  f"{auto['late_replies']}, learnt {auto['timeout_ms']:.1f} ms)", None,
                  "no more", auto["give_ups"] <= fixed["give_ups"])


def mqtt_gateway(table, m):
    lat = m["latency"]
    table.add(8, "value change in the simulator to its MQTT message at a subscriber, p99, "
              "115200 baud",
              f"{lat['p99_ms']:.1f} ms (median {lat['p50_ms']:.1f} ms, {lat['samples']} changes; "
              f"cycle {lat['mean_cycle_ms']:.1f} ms; after the reply p99 "
              f"{lat['after_reply_p99_ms']:.1f} ms)", None, "<= one cycle + 5 ms",
              lat["p99_ms"] <= lat["mean_cycle_ms"] + 5, headline=True)
    for mode, what in (("up", "the broker up"), ("stopped", "the broker stopped"),
                       ("overloaded", "the broker overloaded (SIGSTOP)")):
        r = m["cycle"][mode]
        without = statistics.median(a for a, _ in r["rounds_ms"])
        with_mqtt = statistics.median(b for _, b in r["rounds_ms"])
        table.add(8, f"poll cycle with --mqtt, {what}, against the same run without it",
                  f"{with_mqtt:.2f} ms vs {without:.2f} ms", r["ratio"], "<= 1.02x",
                  r["ratio"] <= 1.02)
    r = m["restart"]
    table.add(8, "broker restarted without persistence: the gateway's retained state back",
              f"{r['restored']} of {r['topics']} topics after {r['seconds']:.1f} s", None,
              "all within 5 s", r["restored"] == r["topics"] and r["seconds"] <= 5)
    w = m["writes"]
    table.add(8, f"{w['writes']:,} writes on set topics: outcomes on set/result",
              f"{w['results']:,} results ({w['ok']:,} ok), {w['ok_not_in_memory']} ok not in "
              "the simulator", None, "all, every ok in its memory",
              w["results"] == w["writes"] and w["ok"] == w["writes"] and
              w["ok_not_in_memory"] == 0)
    size = m["size"]
    for count in ("200", "100000"):
        r = size[count]
        table.add(8, f"steady poll cycle with --mqtt against the same run without it, "
                  f"{int(count):,} variables, bare pty",
                  f"{r['mqtt_cycle_ms']:.2f} ms vs {r['cycle_ms']:.2f} ms", r["cycle_ratio"],
                  "<= 1.05x", r["cycle_ratio"] <= 1.05, headline=count == "100000")
    r = size["100000"]
    table.add(8, "first full retained state (values, statuses, discovery) at a subscriber, "
              "100,000 variables, from the start (first exchange after; without --mqtt; "
              "the broker's share of a core until then)",
              f"{r['full_state_s']:.1f} s ({r['first_exchange_s']:.1f} s; "
              f"{r['first_exchange_without_mqtt_s']:.1f} s; {100 * r['broker_busy']:.0f} %)",
              None, "<= 10 s", r["full_state_s"] <= 10, headline=True)
    for count in ("200", "100000"):
        r = size[count]
        table.add(8, f"stop after SIGTERM to the exit, {int(count):,} variables, broker up "
                  f"(overloaded; without --mqtt)",
                  f"{r['stop_ms']:.0f} ms ({r['stop_overloaded_ms']:.0f} ms; "
                  f"{r['stop_without_mqtt_ms']:.0f} ms), offline at the broker after "
                  f"{r['offline_ms']:.0f} ms", None, "<= 100 ms",
                  max(r["stop_ms"], r["stop_overloaded_ms"]) <= 100)
    small, large = size["200"], size["100000"]
    table.add(8, "the gateway's CPU per exchange (with --mqtt beyond without), 200 to "
              "100,000 variables",
              f"{small['gateway_cpu_us_per_exchange']:.0f} µs -> "
              f"{large['gateway_cpu_us_per_exchange']:.0f} µs", size["gateway_cpu_growth"],
              "<= 1.2x", size["gateway_cpu_growth"] <= 1.2, headline=True)


def reconnect(table, r):
    probe = r["probe_interval_s"]
    for run in r["runs"]:
        what = {"pty": "pty at the same path", "tcp": "RTU over TCP, server closed",
                "modbus-tcp": "Modbus TCP, server closed"}[run["carrier"]]
        good = run["link_back_to_all_good_s"]
        table.add(12, f"PLC ended and back after {run['away_s']:g} s ({what}): link open again "
                  "to every variable good",
                  f"{si_time(good) if good is not None else 'never'} (device back to all good "
                  f"{si_time(run['device_back_to_all_good_s'] or 0)}; run still going: "
                  f"{'yes' if run['still_running'] else 'NO'})", None,
                  f"<= {probe:g} s, the run goes on",
                  good is not None and good <= probe and run["still_running"],
                  headline=run["carrier"] == "pty")
        checked = (f"{run['ok_not_answered_by_the_plc']} ok not answered by the PLC"
                   if run["ok_checked"] else "ok not checked: the server logs no frames")
        table.add(12, f"writes every 50 ms through the outage ({what}), and P/status",
                  f"{run['results']} of {run['writes']} answered: {run['ok']} ok, "
                  f"{run['failed_link_lost']} link lost, {run['failed_other']} other; {checked}; "
                  f"P/status not online {run['status_not_online']} times", None,
                  "every ok reached the PLC; P/status online",
                  run["results"] == run["writes"] and run["failed_other"] == 0 and
                  not run["ok_not_answered_by_the_plc"] and run["status_not_online"] == 0)


def tcp_links(table, t):
    c = t["cycle"]
    table.add(13, f"cycle of the {c['variables']}-variable, 4-station tag list over Modbus TCP "
              f"(loopback), vantor-poll vs a libmodbus TCP master, the same {c['blocks']} requests",
              f"{si_time(c['vantor_cycle_ms'] / 1e3)} vs {si_time(c['libmodbus_cycle_ms'] / 1e3)} "
              f"({c['vantor_cycle_ms'] * 1e3 / c['blocks']:.0f} µs vs "
              f"{c['libmodbus_cycle_ms'] * 1e3 / c['blocks']:.0f} µs a request)",
              c["ratio"], "<= 1.2x", c["ratio"] <= 1.2, headline=True)
    table.add(13, f"the same cycle, one request per variable ({c['per_variable_requests']} "
              "requests, libmodbus) against vantor-poll's",
              f"{si_time(c['per_variable_cycle_ms'] / 1e3)} vs "
              f"{si_time(c['vantor_cycle_ms'] / 1e3)}", c["speedup"], "> 3x", c["speedup"] > 3)
    for run in t["late"]["runs"]:
        what = {"tcp": "RTU over TCP", "modbus-tcp": "Modbus TCP"}[run["carrier"]]
        table.add(13, f"values shown good with another block's data, 20 % of the replies "
                  f"300-2,000 ms late, {what}, requests meanwhile "
                  f"{ {'queue': 'queued', 'drop': 'dropped'}[run['busy']] }, "
                  f"{run['seconds']} s",
                  f"{run['shown_with_another_blocks_data']} of {run['good_values_shown']:,} "
                  f"({run['exchanges']:,} exchanges, {run['late_replies']} late replies caught, "
                  f"{run['syncs']} syncs)", None, "0",
                  run["shown_with_another_blocks_data"] == 0,
                  headline=run["carrier"] == "tcp" and run["busy"] == "queue")


def plot(series, path, raw_dir):
    data = os.path.join(raw_dir, "growth.dat")
    with open(data, "w") as f:
        for index, points in enumerate(series):
            if index:
                f.write("\n\n")
            for n, value in points:
                f.write(f"{n} {value}\n")
    script = f"""
set terminal pngcairo size 800,450 font ",10"
set output "{path}"
set title "Growth in multi-station mode (this machine, median of 15 rounds)"
set logscale x
set xlabel "variables compiled / cells in the image"
set ylabel "ns per variable / per call"
set yrange [0:*]
set key top right
set grid
plot "{data}" index 0 with linespoints lw 2 pt 7 title "ReCreatReadVarList, per variable", \\
     "{data}" index 1 with linespoints lw 2 pt 5 title "GetRegisterData, per call"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def update_marked(path, markers, markdown, stamp):
    """Replaces what lies between the two markers of the file at path."""
    begin_marker, end_marker = markers
    with open(path) as f:
        text = f.read()
    begin, end = text.index(begin_marker), text.index(end_marker)
    block = f"{begin_marker}\nLatest run: {stamp}.\n\n{markdown}\n"
    with open(path, "w") as f:
        f.write(text[:begin] + block + text[end:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("raw_dir")
    parser.add_argument("--json", required=True)
    parser.add_argument("--plot")
    parser.add_argument("--table")
    parser.add_argument("--headlines")
    args = parser.parse_args()

    driver = aggregates(load(args.raw_dir, "driver_bench.json"), "median")
    vars_bench = aggregates(load(args.raw_dir, "vars_bench.json"), "median")

    table = Table()
    driver_cost(table, driver)
    exchanges(table, load(args.raw_dir, "exchanges.json"))
    cycle(table, vars_bench)
    series = growth(table, load(args.raw_dir, "growth.json"))
    readers(table, load(args.raw_dir, "readers.json"))
    memory(table, load(args.raw_dir, "memory.json"))
    poll_plan(table, load(args.raw_dir, "plan.json"))
    # The fastest repetition of the one-word read: the least disturbed by neighbours.
    data_access(table, aggregates(load(args.raw_dir, "image_bench.json"), "min"))
    mqtt_gateway(table, load(args.raw_dir, "mqtt.json"))
    line(table, load(args.raw_dir, "line.json"))
    learnt_timeouts(table, load(args.raw_dir, "timeout.json"))
    reconnect(table, load(args.raw_dir, "reconnect.json"))
    tcp_links(table, load(args.raw_dir, "tcp.json"))

    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = (f"{now:%Y-%m-%d %H:%M} UTC on {os.cpu_count()} × "
             f"{platform.processor() or platform.machine()}")
    print(table.text())
    with open(args.json, "w") as f:
        json.dump({"date": now.isoformat(timespec="seconds"), "cpus": os.cpu_count(),
                   "figures": table.rows}, f, indent=1)
    if args.plot:
        plot(series, args.plot, args.raw_dir)
    if args.table:
        update_marked(args.table, TABLE_MARKERS, table.markdown(), stamp)
    if args.headlines:
        update_marked(args.headlines, HEADLINE_MARKERS, table.markdown(headlines_only=True), stamp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
