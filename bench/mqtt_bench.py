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
            set/result, and every "ok" then read back from the simulator.
"""
import concurrent.futures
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

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        os.chmod(self.dir.name, 0o755)  # started as root, it reads as user mosquitto
        self.port = free_port()
        self.conf = os.path.join(self.dir.name, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "max_queued_messages 100000\nset_tcp_nodelay true\n")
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


def figures(args, _):
    return {
        "latency": latency(args.tree, 2 * args.seconds),
        "cycle": cycles(args.tree, args.seconds),
        "restart": restart(args.tree),
        "writes": writes(args.tree, 1000),
    }


if __name__ == "__main__":
    print(json.dumps(bench_main(__doc__, figures, {"--seconds": 10}), indent=1))
