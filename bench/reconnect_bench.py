#!/usr/bin/env python3
"""A lost link's figures: vantor-poll as a gateway while its PLC goes and comes back.

    reconnect_bench.py BUILD_TREE OUT.json [--away-seconds S]

The unplugging is simulated by ending vantor-sim and starting it again at the
same place S seconds later (5): on a pseudo-terminal at the same path, and
as a TCP server on the same port, for RTU frames (tcp://) and for Modbus TCP
(modbus-tcp://). The three carriers run side by side, each with a broker
(mosquitto) and a simulator of its own. Each gateway polls 100 words and is
sent one write on its set topic every 50 ms, before, during and after the
outage, each to a word of its own with a value of its own:

  ended     whether the gateway was still running when it was stopped at the end;
  good      from the link open again (the gateway says so on standard error)
            to every variable's status good again (each station stays
            offline until it has answered), against one probe interval
            (--probe-first, 1 s); and from the simulator's ready line;
  writes    the results on set/result: ok, failed with "link lost", other;
            every ok then looked for in the simulators' logs of the frames
            they answered (the Modbus TCP server logs none);
  status    P/status messages other than "online" before the gateway was stopped.
"""
import os
import signal
import subprocess
import tempfile
import threading
import time

from bench_support import bench_main, side_by_side, write_vars
from mqtt_bench import Broker, Subscriber, free_port

WORDS = 100
WRITE_EVERY_S = 0.05
PROBE_INTERVAL_S = 1.0
# The words written: above the polled ones, one for each write.
FIRST_WRITTEN = 200
# Holding register 40017 + word on the simulator's combined tables.
HOLDING_BASE = 40017


class Plc:
    """vantor-sim that can be ended and started again where it was; every run's
    verbose log is kept."""

    def __init__(self, tree, carrier, directory):
        self.program = os.path.join(tree, "tools/sim/vantor-sim")
        self.carrier = carrier
        self.path = os.path.join(directory, "plc")
        self.port = free_port()
        self.logs = []
        self.process = None

    def where(self):
        if self.carrier == "pty":
            return ["--pty", self.path]
        return ["--tcp" if self.carrier == "tcp" else "--modbus-tcp", str(self.port)]

    def device(self):
        if self.carrier == "pty":
            return self.path
        return f"{'tcp' if self.carrier == 'tcp' else 'modbus-tcp'}://127.0.0.1:{self.port}"

    def start(self):
        log = tempfile.TemporaryFile("w+")
        self.logs.append(log)
        self.process = subprocess.Popen(
            [self.program] + self.where() + ["--baud", "115200", "--static", "--verbose"],
            stdout=subprocess.PIPE, stderr=log, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("ready"):
            raise RuntimeError(f"vantor-sim did not start: {line!r}")
        return time.time()

    def end(self):
        self.process.terminate()
        self.process.wait()
        return time.time()

    def answered_writes(self):
        """The (register, value) of every write a simulator answered."""
        seen = set()
        for log in self.logs:
            log.seek(0)
            for line in log:
                parts = line.split("tx: ")
                if len(parts) == 2:
                    b = parts[1].split()
                    if len(b) == 8 and b[1] == "06":
                        seen.add((int(b[2] + b[3], 16), int(b[4] + b[5], 16)))
        return seen


def variables():
    polled = [{"name": f"v{i}", "area": 3, "address": str(2 * i)} for i in range(WORDS)]
    written = [{"name": f"w{i}", "area": 3, "address": str(2 * (FIRST_WRITTEN + i))}
               for i in range(WORDS * 4)]
    return polled, written


def publish(port, topic, payload):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", topic,
                    "-m", payload], check=True)


def first_after(lines, start, match):
    for at, topic, payload in lines:
        if float(at) >= start and match(topic, payload):
            return float(at)
    return None


def statuses_good_at(lines, names, start):
    """When every variable's last status since `start` was good: the last
    of those messages, or None while any is not good."""
    last = {}
    for at, topic, payload in lines:
        if float(at) >= start and topic.endswith("/status") and topic.count("/") == 2:
            last[topic.split("/")[1]] = (float(at), payload)
    if any(last.get(n, (0, ""))[1] != "good" for n in names):
        return None
    return max(last[n][0] for n in names)


def run(tree, carrier, away_s, directory):
    os.makedirs(directory)
    polled, written = variables()
    with Broker() as broker:
        plc = Plc(tree, carrier, directory)
        plc.start()
        sub = Subscriber(broker.port, "bench/#")
        gateway = subprocess.Popen(
            [os.path.join(tree, "tools/poll/vantor-poll"), "--device", plc.device(),
             "--baud", "115200", "--parity", "none",
             "--vars", write_vars(directory, "vars.json", polled + written)] +
            broker.gateway_args() + ["--mqtt-health", "1", "--interval", "50"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True)
        told = []  # (arrival, line) of the gateway's standard error

        def listen():
            for line in gateway.stderr:
                told.append((time.time(), line))

        listener = threading.Thread(target=listen)
        listener.start()
        sent = {}
        stop_writing = threading.Event()

        def write_all():
            for i, var in enumerate(written):
                if stop_writing.is_set():
                    return
                value = 1000 + i
                publish(broker.port, f"bench/{var['name']}/set", str(value))
                sent[var["name"]] = (HOLDING_BASE + FIRST_WRITTEN + i, value)
                time.sleep(WRITE_EVERY_S)

        time.sleep(2)
        writer = threading.Thread(target=write_all)
        writer.start()
        time.sleep(1)
        ended = plc.end()
        time.sleep(away_s)
        ready = plc.start()
        deadline = time.monotonic() + 60
        names = [v["name"] for v in polled]
        good = None
        while good is None and time.monotonic() < deadline:
            time.sleep(0.2)
            good = statuses_good_at(sub.lines(), names, ready)
        time.sleep(2)
        stop_writing.set()
        writer.join()
        time.sleep(1)
        still_running = gateway.poll() is None
        stopped_at = time.time()
        lines = sub.lines()
        gateway.send_signal(signal.SIGTERM)
        gateway.wait(timeout=60)
        listener.join()
        plc.end()
        sub.close()

    back = next((at for at, line in told if " is back" in line), None)
    lost = first_after(lines, ended, lambda t, p: t == "bench/station/1" and
                       '"reason":"link lost"' in p)
    results = {t.split("/")[1]: p for at, t, p in lines if t.endswith("/set/result")}
    ok = [n for n, r in results.items() if r == "ok"]
    answered = plc.answered_writes()
    unseen = [n for n in ok if sent[n] not in answered]
    return {
        "carrier": carrier,
        "away_s": away_s,
        "still_running": still_running,
        "lost_seen_after_s": None if lost is None else lost - ended,
        "device_back_to_link_back_s": None if back is None else back - ready,
        "link_back_to_all_good_s": None if back is None or good is None else good - back,
        "device_back_to_all_good_s": None if good is None else good - ready,
        "writes": len(sent),
        "results": len(results),
        "ok": len(ok),
        "failed_link_lost": sum(r == "failed: link lost" for r in results.values()),
        "failed_other": sum(r not in ("ok", "failed: link lost") for r in results.values()),
        "ok_checked": carrier != "modbus-tcp",
        "ok_not_answered_by_the_plc": len(unseen) if carrier != "modbus-tcp" else None,
        "status_not_online": sum(t == "bench/status" and p != "online"
                                 for at, t, p in lines if float(at) < stopped_at),
        "gateway_log": "".join(line for _, line in told)[-2000:],
    }


def figures(args, directory):
    carriers = ["pty", "tcp", "modbus-tcp"]
    runs = side_by_side([lambda c=c: run(args.tree, c, args.away_seconds,
                                         os.path.join(directory, c)) for c in carriers])
    return {"probe_interval_s": PROBE_INTERVAL_S, "runs": runs}


if __name__ == "__main__":
    import json
    print(json.dumps(bench_main(__doc__, figures, {"--away-seconds": 5}), indent=1))
