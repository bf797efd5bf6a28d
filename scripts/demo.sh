#!/usr/bin/env bash
# The demo: starts the simulated PLC on a pseudo-terminal pair, paced like a
# real line at 115200 baud, and polls it with vantor-poll and the example
# variables for a bounded number of cycles, showing the live table (plain
# lines when not on a terminal) and the statistics. Usage: scripts/demo.sh [BUILD_DIR] [extra vantor-poll options]
set -euo pipefail

build=${1:-build}
shift || true
cycles=${DEMO_CYCLES:-100}
interval_ms=${DEMO_INTERVAL_MS:-100}
sim="$build/tools/sim/vantor-sim"
poll="$build/tools/poll/vantor-poll"
for tool in "$sim" "$poll"; do
    [ -x "$tool" ] || { echo "demo: $tool is missing; run make build first" >&2; exit 1; }
done

dir=$(mktemp -d)
link="$dir/plc"
"$sim" --pty "$link" --baud 115200 --wire-timing >"$dir/sim.out" 2>"$dir/sim.err" &
sim_pid=$!
cleanup() {
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

for _ in $(seq 100); do
    grep -q '^ready' "$dir/sim.out" 2>/dev/null && break
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        echo "demo: the simulator did not start:" >&2
        cat "$dir/sim.err" >&2
        exit 1
    fi
    sleep 0.1
done
grep -q '^ready' "$dir/sim.out" || { echo "demo: the simulator did not get ready" >&2; exit 1; }

echo "demo: vantor-sim serves station 1 on $link; polling it $cycles times"
# A write first, so that the table shows a value the host put there.
"$poll" --device "$link" --baud 115200 --parity none --vars examples/demo-vars.json \
    --write setpoint=21.5 --write total=123456 --write pump_on=1 \
    --cycles "$cycles" --interval "$interval_ms" "$@"
