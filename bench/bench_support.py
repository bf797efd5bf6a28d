"""What the benchmarks of vantor-poll as a process (plan_bench, line_bench,
mqtt_bench) share: a vantor-sim on a pseudo-terminal of its own, vantor-poll
run on its line and its output read, variable files, runs side by side at
every rate, a frame's time on the wire, and the scripts' command line."""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import tempfile

# The rates at which the comparisons on a paced line run.
BAUDS = (115200, 19200)

# Far beyond any run's length: only a vantor-poll that hangs meets it.
POLL_TIMEOUT_S = 900


class Sim:
    """A vantor-sim on a pseudo-terminal of its own, for the length of a `with`."""

    def __init__(self, tree, args, baud):
        self.dir = tempfile.TemporaryDirectory()
        self.link = os.path.join(self.dir.name, "plc")
        self.baud = baud
        self.process = subprocess.Popen(
            [os.path.join(tree, "tools/sim/vantor-sim"), "--pty", self.link, "--baud",
             str(baud), "--quiet"] + args,
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("ready"):
            raise RuntimeError(f"vantor-sim did not start: {line!r}")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.process.terminate()
        self.process.wait()
        self.dir.cleanup()


def silence_s(baud):
    """The silence before a frame: 3.5 characters, and 1.75 ms above 19200 baud."""
    return 1.75e-3 if baud > 19200 else 3.5 * 11 / baud


def wire_s(baud, characters):
    """The time of 11-bit characters on the wire."""
    return characters * 11 / baud


def poll_program(tree):
    return os.path.join(tree, "tools/poll/vantor-poll")


def poll_command(tree, sim, args, parity):
    return [poll_program(tree), "--device", sim.link, "--baud", str(sim.baud),
            "--parity", parity] + args


def check_exit(command, returncode, stderr):
    """Exit 1 is a run with failed exchanges, which the figures count themselves."""
    if returncode not in (0, 1):
        raise RuntimeError(f"{' '.join(command)}: exit {returncode}: {stderr[-500:]}")


def poll(tree, sim, args, stdin_text="", parity="none"):
    """Runs vantor-poll on the simulator's line to its end; (stdout, stderr)."""
    command = poll_command(tree, sim, args, parity)
    run = subprocess.run(command, input=stdin_text, capture_output=True, text=True,
                         timeout=POLL_TIMEOUT_S)
    check_exit(command, run.returncode, run.stderr)
    return run.stdout, run.stderr


def start_poll(tree, sim, args, parity="none"):
    """vantor-poll on the simulator's line, left running; finish_poll collects it."""
    return subprocess.Popen(poll_command(tree, sim, args, parity), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish_poll(process):
    """Waits for a vantor-poll from start_poll to end; (stdout, stderr)."""
    out, err = process.communicate(timeout=POLL_TIMEOUT_S)
    check_exit(process.args, process.returncode, err)
    return out, err


def write_vars(directory, name, variables):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        json.dump({"variables": variables}, f)
    return path


def side_by_side(jobs):
    """Runs the callables at the same time; their results in order."""
    with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
        return [f.result() for f in [pool.submit(job) for job in jobs]]


def per_baud_cases(run, cases):
    """run(baud, case) for every rate and case, all at the same time:
    {"baud": [its results, case by case]}."""
    results = side_by_side([lambda b=b, c=c: run(b, c) for b in BAUDS for c in cases])
    n = len(cases)
    return {str(b): results[n * i:n * (i + 1)] for i, b in enumerate(BAUDS)}


def per_baud(run):
    """run(baud) for every rate, all at the same time: {"baud": result}."""
    return {baud: r for baud, (r,) in per_baud_cases(lambda b, _: run(b), [None]).items()}


def json_lines(out):
    """What vantor-poll printed as JSON, one object a line: cycles, answers, the summary."""
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def cycle_reports(out):
    """The cycles of a --json run, without its closing summary."""
    return [c for c in json_lines(out) if not c.get("summary")]


def mean_cycle_ms(text):
    """The run's time over its cycles, from its summary: every cost counted."""
    found = re.findall(r"summary after ([0-9.]+) s\ncycles (\d+) ", text)
    if not found:
        raise RuntimeError(f"no summary in {text[-300:]!r}")
    seconds, cycles = float(found[-1][0]), int(found[-1][1])
    return 1000 * seconds / cycles, cycles


def bench_main(doc, figures, options=None):
    """The command line of every script: BUILD_TREE OUT.json and the script's
    own options, {"--name": default}, numbers, or text where the default is
    text. figures(args, directory), with a scratch directory for the length
    of the run, returns the figures, which land in OUT.json; returns them
    too."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("tree")
    parser.add_argument("out")
    for name, default in (options or {}).items():
        parser.add_argument(name, type=str if isinstance(default, str) else float,
                            default=default)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        results = figures(args, directory)
    with open(args.out, "w") as f:
        json.dump(results, f, indent=1)
    return results
