#!/usr/bin/env python3
"""The MQTT gateway's figures: vantor-poll against vantor-sim and a local mosquitto.

    mqtt_bench.py BUILD_TREE OUT.json [--seconds S]

Each run starts its own broker (Debian's mosquitto, on a free localhost port,
with a configuration of its own) and its own `vantor-sim --wire-timing` on a
pseudo-terminal at 115200 baud; comparisons run both sides at the same time,
each against a simulator of its own, so that a noisy moment of the shared
machine falls on both:

  latency   from a change of the simulator's counter (word 0, +1 every 100 ms
            after the simulator's start) to its message at a subscriber,
            against the gateway's mean poll cycle;
  cycle     mean poll cycle with --mqtt against the same run without it: the
            broker up; stopped (nothing listens); overloaded (the broker
            process stopped with SIGSTOP after the connection, so that
            nothing it is sent is read);
  restart   the broker restarted without persistence: seconds from its start
            until a new subscriber has the gateway's whole retained state;
  writes    1,000 writes on set topics, one per variable: outcomes on
            set/result, and every "ok" then read back from the simulator;
  size      200 and 100,000 variables (10 stations of 10,000 words at
            100,000, one variable a word, blocks of 100 words at both sizes, so
            that every exchange covers as many variables) on a bare
            pseudo-terminal as fast as the simulator answers, with
            --ha-discovery, side by side with the same run without --mqtt: the
            steady cycle and each process's CPU per exchange over a window
            after the start (the simulator logs each request, which counts
            them), the time from the start until a subscriber has the whole
            retained state (every value, status and discovery config), and
            the time from SIGTERM to the exit, with the broker up and with its
            process stopped (SIGSTOP, after the whole state went out); for
            the state's time, the first exchange's time and the broker's
            share of one core until the state is whole.
"""
import concurrent.futures
import contextlib
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import tempfile
import time

from bench_support import (Sim, bench_main, finish_poll, mean_cycle_ms, side_by_side, start_poll,
                           write_vars)

BAUD = 115200


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def mosquitto_program():
    for path in ("/usr/sbin/mosquitto", "/usr/bin/mosquitto"):
        if os.path.exists(path):
            return path
    raise RuntimeError("mosquitto is not installed (scripts/install-deps.sh)")


class Broker:
    """A mosquitto of its own; restartable on the same port."""

    def __init__(self, queued=100000):
        """`queued`: the messages it keeps for a slow subscriber, 0 for all."""
        self.dir = tempfile.TemporaryDirectory()
        os.chmod(self.dir.name, 0o755)  # started as root, it reads as user mosquitto
        self.port = free_port()
        self.conf = os.path.join(self.dir.name, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    f"max_queued_messages {queued}\nset_tcp_nodelay true\n")
        self.process = None
        self.start()

    def start(self):
        self.process = subprocess.Popen([mosquitto_program(), "-c", self.conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not port_open(self.port):
            if time.monotonic() > deadline:
                raise RuntimeError("mosquitto did not start")
            time.sleep(0.01)
        return time.time()

    def gateway_args(self):
        """What points vantor-poll at this broker, under the topic "bench"."""
        return ["--mqtt", f"mqtt://127.0.0.1:{self.port}", "--topic", "bench"]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.kill()
            self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()
        self.dir.cleanup()


class Subscriber:
    """mosquitto_sub writing "arrival-time topic payload" lines to a file."""

    def __init__(self, port, topic):
        self.file = tempfile.NamedTemporaryFile("w+", delete=False)
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", topic,
             "-F", "%U %t %p"], stdout=self.file, stderr=subprocess.DEVNULL)
        time.sleep(0.3)

    def lines(self):
        with open(self.file.name) as f:
            return [line.rstrip("\n").split(" ", 2) for line in f if line.count(" ") >= 2]

    def latest(self):
        """The last payload for each variable, from topics "bench/NAME..."."""
        return {topic.split("/")[1]: payload for _, topic, payload in self.lines()}

    def close(self):
        self.process.terminate()
        self.process.wait()
        os.unlink(self.file.name)


def wire_sim(tree, *args):
    """A simulator paced like a real line; `started` is when its clock started,
    right before it said it was ready."""
    sim = Sim(tree, ["--wire-timing"] + list(args), BAUD)
    sim.started = time.time()
    return sim


def cycle_ms(text):
    return mean_cycle_ms(text)[0]


def finish(process):
    """Standard output and error together: a gateway's summary is on the first."""
    return "".join(finish_poll(process))


def stop(process):
    """Stops a gateway before the end of its run, as a service manager would."""
    process.send_signal(signal.SIGTERM)
    return finish(process)


# The demo's variables in four blocks, and many names on the sine word, which
# changes in nearly every read: a steady stream of messages.
def plant_vars(sine_copies):
    variables = [
        {"name": "counter", "area": 3, "address": "0"},
        {"name": "setpoint", "area": 3, "address": "20", "type": "float32"},
        {"name": "blink", "area": 0, "address": "0.0"},
        {"name": "pump", "area": 1, "address": "0.0"},
        {"name": "fast_blink", "area": 2, "address": "0.0"},
    ]
    variables += [{"name": f"sine{i}", "area": 3, "address": "2", "type": "int16"}
                  for i in range(sine_copies)]
    return variables


# ---- latency ----

def first_reads(trace):
    """Host time (from --trace) of the first reply that carried each counter value."""
    first = {}
    for line in trace.splitlines():
        found = re.match(r"([0-9.]+) rx st1 01 04 [0-9A-F]{2} ([0-9A-F]{2}) ([0-9A-F]{2})", line)
        if found:
            first.setdefault(int(found.group(2) + found.group(3), 16), float(found.group(1)))
    return first


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(0.99 * len(values)))]


def latency(tree, seconds):
    with Broker() as broker, wire_sim(tree) as sim, tempfile.TemporaryDirectory() as d:
        sub = Subscriber(broker.port, "bench/counter")
        gw = start_poll(tree, sim, ["--vars", write_vars(d, "vars.json", plant_vars(1))] +
                        broker.gateway_args() + ["--trace", "--duration", str(seconds)])
        err = finish(gw)
        lines = sub.lines()
        sub.close()
    arrivals = [(float(at), int(payload)) for at, _, payload in lines[1:]]  # 1st: found at start
    samples = [1000 * (at - (sim.started + k * 0.1)) for at, k in arrivals]
    # The gateway's own share: from the reply that carried a change to its
    # message, beyond the quickest such step (the clocks differ by a constant).
    replies = first_reads(err)
    after_reply = [at - replies[k] for at, k in arrivals if k in replies]
    quickest = min(after_reply)
    return {"samples": len(samples), "p50_ms": statistics.median(samples), "p99_ms": p99(samples),
            "max_ms": max(samples), "mean_cycle_ms": cycle_ms(err),
            "after_reply_p99_ms": 1000 * (p99(after_reply) - quickest)}


# ---- cycle with the broker up, stopped and overloaded ----

def cycle_run(tree, seconds, mode):
    with Broker() as broker, wire_sim(tree) as sim, tempfile.TemporaryDirectory() as d:
        args = ["--vars", write_vars(d, "vars.json", plant_vars(50)), "--duration", str(seconds)]
        if mode != "none":
            if mode == "stopped":
                broker.stop()
            args += broker.gateway_args() + ["--mqtt-health", "1", "--mqtt-qos", "1"]
        gw = start_poll(tree, sim, args)
        if mode == "overloaded":
            time.sleep(0.5)  # connected, then the broker reads nothing more
            broker.process.send_signal(signal.SIGSTOP)
        err = finish(gw)
    return cycle_ms(err)


def cycles(tree, seconds):
    result = {}
    for mode in ("up", "stopped", "overloaded"):
        rounds = [side_by_side([lambda: cycle_run(tree, seconds, "none"),
                                lambda m=mode: cycle_run(tree, seconds, m)]) for _ in range(3)]
        ratios = [with_mqtt / without for without, with_mqtt in rounds]
        result[mode] = {"rounds_ms": rounds, "ratio": statistics.median(ratios)}
    return result


# ---- broker restart ----

def restart(tree):
    with Broker() as broker, wire_sim(tree) as sim, tempfile.TemporaryDirectory() as d:
        variables = plant_vars(20)
        gw = start_poll(tree, sim, ["--vars", write_vars(d, "vars.json", variables)] +
                        broker.gateway_args() + ["--ha-discovery", "--duration", "30"])
        time.sleep(2)
        broker.stop()
        time.sleep(0.5)
        started = broker.start()
        expected = {"bench/status"} | {f"bench/{v['name']}" for v in variables} | \
                   {f"bench/{v['name']}/status" for v in variables}
        seen = set()
        deadline = time.monotonic() + 30
        while not expected <= seen and time.monotonic() < deadline:
            # Only what the broker holds: a new subscriber's retained messages.
            run = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port),
                                  "-t", "bench/#", "--retained-only", "-W", "1", "-F", "%t"],
                                 capture_output=True, text=True)
            seen = set(run.stdout.split())
        back = time.time() - started
        stop(gw)
    return {"topics": len(expected), "restored": len(expected & seen), "seconds": back}


# ---- 1,000 writes ----

def writes(tree, count):
    with Broker() as broker, wire_sim(tree, "--static") as sim, tempfile.TemporaryDirectory() as d:
        variables = [{"name": f"w{i}", "area": 3, "address": str(200 + 2 * i)}
                     for i in range(count)]
        results = Subscriber(broker.port, "bench/+/set/result")
        values = Subscriber(broker.port, "bench/+")
        gw = start_poll(tree, sim, ["--vars", write_vars(d, "vars.json", variables)] +
                        broker.gateway_args())
        time.sleep(2)
        written = {f"w{i}": str(1000 + i) for i in range(count)}

        def send(item):
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                            "-t", f"bench/{item[0]}/set", "-m", item[1]], check=True)

        # Each write to its own topic at QoS 1, eight senders at a time.
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(send, written.items()))
        deadline = time.monotonic() + 120
        while len(results.lines()) < count and time.monotonic() < deadline:
            time.sleep(0.2)
        outcomes = results.latest()
        ok = [n for n, r in outcomes.items() if r == "ok"]
        # The gateway reads them back from the simulator's memory and publishes them.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            latest = values.latest()
            missing = [n for n in ok if latest.get(n) != written[n]]
            if not missing:
                break
            time.sleep(0.2)
        stop(gw)
        results.close()
        values.close()
    return {"writes": count, "results": len(outcomes), "ok": len(ok),
            "ok_not_in_memory": len(missing)}


# ---- size: 200 and 100,000 variables ----

SIZES = (200, 100000)
WORDS_PER_STATION = 10000
BLOCK_WORDS = 100  # --max-units at both sizes: every exchange covers 100 variables


class FrameLoggingSim:
    """A vantor-sim on a bare pseudo-terminal (answering at once) that logs
    every frame to a file; the requests in it count the exchanges."""

    def __init__(self, tree, stations):
        self.dir = tempfile.TemporaryDirectory()
        self.link = os.path.join(self.dir.name, "plc")
        self.baud = BAUD
        self.frames = open(os.path.join(self.dir.name, "frames"), "w+")
        self.process = subprocess.Popen(
            [os.path.join(tree, "tools/sim/vantor-sim"), "--pty", self.link, "--baud", str(BAUD),
             "--verbose", "--stations", ",".join(str(s) for s in range(1, stations + 1))],
            stdout=subprocess.PIPE, stderr=self.frames, text=True)
        if not self.process.stdout.readline().startswith("ready"):
            raise RuntimeError("vantor-sim did not start")
        self.reader = open(self.frames.name)
        self.requests = 0

    def exchanges(self):
        """Requests served so far (whole lines only)."""
        for line in iter(self.reader.readline, ""):
            if not line.endswith("\n"):
                self.reader.seek(self.reader.tell() - len(line))
                break
            self.requests += "] rx " in line
        return self.requests

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.process.terminate()
        self.process.wait()
        self.reader.close()
        self.frames.close()
        self.dir.cleanup()


def size_vars(count):
    stations = max(1, count // WORDS_PER_STATION)
    return [{"name": f"s{s}w{w}", "station": s, "area": 3, "address": str(2 * w)}
            for s in range(1, stations + 1) for w in range(count // stations)], stations


def cpu_s(pid):
    """The process's time on a CPU so far, every thread's, to the nanosecond."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that just ended
    return total / 1e9


class StateWatch:
    """mosquitto_sub on the gateway's topics and its discovery configs; the
    time at which every expected topic had arrived at least once."""

    def __init__(self, port, variables, stations):
        self.file = tempfile.NamedTemporaryFile("w+", delete=False)
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", "bench/#",
             "-t", "homeassistant/#", "-F", "%t"], stdout=self.file, stderr=subprocess.DEVNULL)
        self.missing = {"bench/status"} | {f"bench/{v['name']}" for v in variables} | \
                       {f"bench/{v['name']}/status" for v in variables}
        self.discovery_missing = len(variables) + 2 * stations  # and two per station
        self.discovery = set()
        self.reader = open(self.file.name)
        self.complete_at = None
        time.sleep(0.3)

    def complete(self):
        for line in iter(self.reader.readline, ""):
            if not line.endswith("\n"):
                self.reader.seek(self.reader.tell() - len(line))
                break
            topic = line.rstrip("\n")
            if topic.startswith("homeassistant/"):
                self.discovery.add(topic)
            else:
                self.missing.discard(topic)
        if self.complete_at is None and not self.missing and \
                len(self.discovery) >= self.discovery_missing:
            self.complete_at = time.time()
        return self.complete_at is not None

    def close(self):
        self.process.terminate()
        self.process.wait()
        self.reader.close()
        os.unlink(self.file.name)


def size_run(tree, count, mqtt, warm_s, window_s, overloaded=False):
    """One process at one size: its steady cycle and CPU per exchange over
    `window_s` from `warm_s` after its start (for the gateway, not before its
    whole state is out), the state's time, and the stop."""
    variables, stations = size_vars(count)
    blocks = stations * -(-(count // stations) // BLOCK_WORDS)
    with contextlib.ExitStack() as stack:
        d = stack.enter_context(tempfile.TemporaryDirectory())
        sim = stack.enter_context(FrameLoggingSim(tree, stations))
        args = ["--vars", write_vars(d, "vars.json", variables), "--multi-station",
                "--max-units", str(BLOCK_WORDS), "--commands", "--duration", str(warm_s + window_s + 600)]
        watch = None
        if mqtt:
            broker = stack.enter_context(Broker(queued=0))  # the watch misses nothing
            watch = StateWatch(broker.port, variables, stations)
            stack.callback(watch.close)
            status = Subscriber(broker.port, "bench/status")
            stack.callback(status.close)
            args += broker.gateway_args() + ["--ha-discovery"]
        started = time.time()
        gw = start_poll(tree, sim, args)
        broker_cpu0 = cpu_s(broker.process.pid) if mqtt else 0
        full_s = first_s = None
        deadline = started + warm_s + 60
        while (watch and not watch.complete()) or time.time() < started + warm_s:
            if time.time() > deadline:
                break
            if first_s is None and sim.exchanges() > 0:
                first_s = time.time() - started
            time.sleep(0.05)
        broker_busy = None
        if watch and watch.complete_at:
            full_s = watch.complete_at - started
            # The broker's share of one core until then: near 1, it is what the state waits for.
            broker_busy = (cpu_s(broker.process.pid) - broker_cpu0) / full_s
        time.sleep(0.5)
        cpu0, exchanges0, t0 = cpu_s(gw.pid), sim.exchanges(), time.time()
        time.sleep(window_s)
        cpu1, exchanges1, t1 = cpu_s(gw.pid), sim.exchanges(), time.time()
        if overloaded:
            broker.process.send_signal(signal.SIGSTOP)
            time.sleep(1)
        sent, sent_at = time.monotonic(), time.time()
        gw.send_signal(signal.SIGTERM)
        err = finish(gw)
        stop_ms = 1000 * (time.monotonic() - sent)
        offline_ms = None
        if watch and not overloaded:
            time.sleep(0.2)
            offline = [float(at) for at, _, payload in status.lines() if payload == "offline"]
            offline_ms = 1000 * (offline[-1] - sent_at) if offline else None
    exchanges = exchanges1 - exchanges0
    return {"variables": count, "blocks": blocks, "mqtt": mqtt, "full_state_s": full_s,
            "first_exchange_s": first_s, "broker_busy": broker_busy,
            "exchanges": exchanges, "cycle_ms": 1000 * blocks * (t1 - t0) / max(exchanges, 1),
            "summary_cycle_ms": cycle_ms(err), "cpu_us_per_exchange": 1e6 * (cpu1 - cpu0) /
            max(exchanges, 1), "stop_ms": stop_ms, "offline_ms": offline_ms}


def size(tree, window_s, rounds=3):
    """Each size, with --mqtt and without, side by side; the medians over the
    rounds of the ratios, of the gateway's own CPU per exchange (the process's
    with --mqtt beyond the same without), of the state's time and of the stop."""
    result = {}
    for count in SIZES:
        warm_s = 2 if count < 10000 else 12
        runs = [side_by_side([lambda: size_run(tree, count, False, warm_s, window_s),
                              lambda: size_run(tree, count, True, warm_s, window_s)])
                for _ in range(rounds)]
        gateway_us = [w["cpu_us_per_exchange"] - wo["cpu_us_per_exchange"] for wo, w in runs]
        overloaded = size_run(tree, count, True, warm_s, 2, overloaded=True)
        result[str(count)] = {
            "runs": runs,
            "cycle_ms": statistics.median(wo["cycle_ms"] for wo, _ in runs),
            "mqtt_cycle_ms": statistics.median(w["cycle_ms"] for _, w in runs),
            "cycle_ratio": statistics.median(w["cycle_ms"] / wo["cycle_ms"] for wo, w in runs),
            "gateway_cpu_us_per_exchange": statistics.median(gateway_us),
            "full_state_s": max(w["full_state_s"] or float("inf") for _, w in runs),
            "first_exchange_s": statistics.median(w["first_exchange_s"] or 0 for _, w in runs),
            "first_exchange_without_mqtt_s":
                statistics.median(wo["first_exchange_s"] or 0 for wo, _ in runs),
            "broker_busy": statistics.median(w["broker_busy"] or 0 for _, w in runs),
            "stop_ms": max(w["stop_ms"] for _, w in runs),
            "stop_without_mqtt_ms": max(wo["stop_ms"] for wo, _ in runs),
            "offline_ms": max(w["offline_ms"] or float("inf") for _, w in runs),
            "stop_overloaded_ms": overloaded["stop_ms"]}
    small, large = (result[str(c)] for c in SIZES)
    result["gateway_cpu_growth"] = large["gateway_cpu_us_per_exchange"] / \
        small["gateway_cpu_us_per_exchange"]
    return result


def figures(args, _):
    return {
        "latency": latency(args.tree, 2 * args.seconds),
        "cycle": cycles(args.tree, args.seconds),
        "restart": restart(args.tree),
        "writes": writes(args.tree, 1000),
        "size": size(args.tree, args.size_seconds),
    }


if __name__ == "__main__":
    print(json.dumps(bench_main(__doc__, figures, {"--seconds": 10, "--size-seconds": 15}), indent=1))
