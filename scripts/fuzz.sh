#!/usr/bin/env bash
# Builds the graph file fuzz target (the fuzz preset, clang) and runs it for a fixed number of
# inputs, seeded with the example graphs and the inputs kept from earlier findings. Fails on a
# crash, a sanitizer report, a leak, an input over the time limit or over the memory limit; the
# input that did it is left under build/fuzz/findings/.
#
#   ARVEX_FUZZ_RUNS     inputs to try (default 100000)
#   ARVEX_FUZZ_TIMEOUT  seconds one input may take (default 60: the largest files the loader
#                       accepts, 2^24 init values, take about 15 s under the sanitizers)
#   ARVEX_FUZZ_SEED     libFuzzer's seed, to repeat a run (default: a new one each run)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${ARVEX_FUZZ_RUNS:-100000}
timeout=${ARVEX_FUZZ_TIMEOUT:-60}
seed=${ARVEX_FUZZ_SEED:-0}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

fuzzer=build/fuzz/fuzz/arvex_graph_file_fuzz
work=build/fuzz/run
findings=build/fuzz/findings
# The corpus is copied afresh, so the run starts from the same seeds and the tree stays clean.
rm -rf "$work"
mkdir -p "$work/corpus" "$findings"
cp examples/*.json examples/python/*.json "$work/corpus/"
cp tests/compiler/graph_file_replay/* "$work/corpus/"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# libFuzzer reports every new input; the log keeps that out of CI's output unless it fails.
log=$work/fuzz.log
start=$SECONDS
status=0
"$fuzzer" "$work/corpus" \
  -runs="$runs" -seed="$seed" -timeout="$timeout" -detect_leaks=1 -rss_limit_mb=2048 \
  -max_len=8192 -dict=fuzz/graph_file.dict -artifact_prefix="$findings/" -print_final_stats=1 \
  -print_funcs=0 >"$log" 2>&1 || status=$?
grep -E '^INFO: Seed:|^Done|^stat::' "$log" || true
echo "fuzz: $runs inputs in $((SECONDS - start)) s, exit status $status"
if ((status != 0)); then
  tail -n 80 "$log" >&2
  echo "fuzz: the failing input is in $findings/ (replay it with: $fuzzer <file>); full log $log" >&2
  ls -l "$findings" >&2
fi
exit "$status"
