#!/usr/bin/env bash
# Runs every benchmark program of a bench build tree.
set -euo pipefail
tree=${1:?usage: run-benchmarks.sh BUILD_TREE}
status=0
for bench in "$tree"/bench/*_bench; do
    [ -x "$bench" ] || continue
    echo "== $(basename "$bench")"
    "$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true || status=1
done
exit $status
