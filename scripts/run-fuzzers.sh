#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz tree for a bounded time, starting from
# its seed corpus in fuzz/corpus/, with its dictionary fuzz/NAME.dict where it
# has one. New inputs go to the tree, never into the repository; a finding
# leaves its input in TREE/artifacts/NAME/ and fails.
set -euo pipefail
tree=${1:?usage: run-fuzzers.sh FUZZ_TREE [SECONDS]}
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
found=0
for fuzzer in "$tree"/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    name=${fuzzer##*/fuzz_}
    work="$tree/fuzz-work/$name"
    artifacts="$tree/artifacts/$name"
    log="$tree/fuzz-$name.log"
    mkdir -p "$work" "$artifacts"
    found=$((found + 1))
    dict=()
    [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
    echo "== fuzz $name for ${seconds}s"
    if "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" \
        "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
        # The run's rate and the coverage it reached (cov: edges, ft: features).
        grep -E '^stat::number_of_executed_units|^stat::average_exec_per_sec|^stat::peak_rss_mb|^#[0-9]+.*DONE' "$log" || true
    else
        echo "fuzz: $name found a fault; the input is in $artifacts/"
        tail -n 80 "$log"
        status=1
    fi
done
if [ "$found" -eq 0 ]; then
    echo "fuzz: no fuzz targets in $tree/fuzz" >&2
    exit 1
fi
exit $status
