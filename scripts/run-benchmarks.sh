#!/usr/bin/env bash
# Runs every benchmark of a bench build tree and prints the figures table.
#
#   run-benchmarks.sh BUILD_TREE [--update-readme]
#
# Raw outputs land in BUILD_TREE/bench-results/, the figures in
# bench/results.json; the growth plot in BUILD_TREE/bench-results/growth.png.
# With --update-readme the whole table goes into docs/benchmarks.md, the plot
# into bench/growth.png, which that page shows, and the headline rows into
# README.md.
set -euo pipefail
tree=${1:?usage: run-benchmarks.sh BUILD_TREE [--update-readme]}
update=${2:-}
cd "$(dirname "$0")/.."
raw=$tree/bench-results
mkdir -p "$raw"

# Short repetitions, several of them, the repetitions of all sizes shuffled
# together: on a shared machine a noisy moment then spreads over all sizes
# instead of spoiling one, and the medians are what counts.
gbench_args=(--benchmark_repetitions=7 --benchmark_min_time=0.05
    --benchmark_enable_random_interleaving=true
    --benchmark_report_aggregates_only=true --benchmark_out_format=json)
for name in driver vars image protocol; do
    echo "running ${name}_bench" >&2
    "$tree/bench/${name}_bench" "${gbench_args[@]}" \
        --benchmark_out="$raw/${name}_bench.json" >"$raw/${name}_bench.log" 2>&1
done
echo "running link_bench exchanges (openpty and socat pairs, vantor-sim)" >&2
# Many short runs, each side right after the other: pairs of neighbours.
"$tree/bench/link_bench" exchanges "$raw/exchanges.json" 0.15 10
echo "running link_bench readers (against vantor-sim)" >&2
"$tree/bench/link_bench" readers "$raw/readers.json" 0.15 12
echo "running growth_bench" >&2
"$tree/bench/growth_bench" >"$raw/growth.json"
echo "running memory_bench" >&2
"$tree/bench/memory_bench" >"$raw/memory.json"
echo "running plan_bench.py (vantor-poll against vantor-sim, about four minutes)" >&2
python3 bench/plan_bench.py "$tree" "$raw/plan.json"
echo "running mqtt_bench.py (the gateway against vantor-sim and a mosquitto of its own, about three minutes)" >&2
python3 bench/mqtt_bench.py "$tree" "$raw/mqtt.json"
echo "running line_bench.py (vantor-poll's line against vantor-sim, about three minutes)" >&2
python3 bench/line_bench.py "$tree" "$raw/line.json"
echo "running timeout_bench.py (learnt time-outs against the fixed one, about a minute)" >&2
python3 bench/timeout_bench.py "$tree" "$raw/timeout.json"
echo "running reconnect_bench.py (a gateway whose PLC goes away for 5 s and comes back, about half a minute)" >&2
python3 bench/reconnect_bench.py "$tree" "$raw/reconnect.json"
echo "running tcp_bench.py (the tag list over Modbus TCP against libmodbus; late replies over TCP, about two and a half minutes)" >&2
python3 bench/tcp_bench.py "$tree" "$raw/tcp.json"

report=(bench/report.py "$raw" --json bench/results.json)
if [ "$update" = --update-readme ]; then
    report+=(--plot bench/growth.png --table docs/benchmarks.md --headlines README.md)
else
    report+=(--plot "$raw/growth.png")
fi
python3 "${report[@]}"
