#!/usr/bin/env bash
# The MIMO receiver end to end: installs Arvex into a temporary prefix, builds examples/mimo
# against it, runs graph_small.json in the installed arvex-core fed by mimo-send over loopback,
# and checks the decoded bits: every frame decoded without a bit error at 30 dB, and a frame
# that lost one packet (a pilot's or a data symbol's) dropped, never decoded.
# Usage: mimo_test.sh BUILD_DIR SOURCE_DIR CMAKE
set -euo pipefail
build_dir=$1
source_dir=$2
cmake=$3

frames=300
bits_per_frame=12288 # 4 bits x 4 data symbols x 192 subcarriers x 4 users
# Far below what the debug build sustains on two cores, and 100 parked frames (within the
# small preset's ring of 128) ride out seconds of a loaded machine.
rate=40
work=$(mktemp -d)
core_pid=
cleanup() {
  [[ -n $core_pid ]] && kill "$core_pid" 2>/dev/null && wait "$core_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix
fail() {
  echo "mimo test: $*" >&2
  exit 1
}

"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" || fail "install failed: $(cat "$work/install.log")"
cp -r "$source_dir/examples/mimo" "$work/mimo"
"$cmake" -S "$work/mimo" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 ||
  fail "configure failed: $(cat "$work/configure.log")"
"$cmake" --build "$work/build" -j 2 >"$work/build.log" 2>&1 || fail "build failed: $(tail -50 "$work/build.log")"

# Polls `file` for a line matching `pattern` for up to `seconds`; fails early if arvex-core ended.
wait_for() {
  local file=$1 pattern=$2 seconds=$3 what=$4 out=$5
  local deadline=$((SECONDS + seconds))
  until grep -q -- "$pattern" "$file" 2>/dev/null; do
    kill -0 "$core_pid" 2>/dev/null || fail "$what: arvex-core ended: $(cat "$out") $(tail -20 "$file" 2>/dev/null)"
    ((SECONDS < deadline)) || fail "$what: nothing after ${seconds}s: $(tail -20 "$file" 2>/dev/null)"
    sleep 0.1
  done
}

# run_case NAME SENDER_ARGS... : runs arvex-core and the sender; leaves the log in $work/NAME.log.
run_case() {
  local name=$1
  shift
  local log=$work/$name.log
  timeout 300 "$prefix/bin/arvex-core" --dylib "$work/build/libmimo_kernels.so" \
    --json "$work/mimo/graph_small.json" --workers 1 --system-threads 1 --core-offset 0 \
    --slots 8 --park-frames 100 --max-frames $frames --output "$log" >"$work/$name.out" 2>&1 &
  core_pid=$!
  wait_for "$log" "receiver thread started" 60 "$name: receivers" "$work/$name.out"
  # One frame past the budget: its packets tell the run that a frame still missing a packet
  # will not get it.
  "$work/build/mimo-send" --preset small --snr 30 --seed 1 --frames $((frames + 1)) --rate $rate \
    --port 47100 --sockets 2 "$@" >"$work/$name.send" 2>&1 || fail "$name: sender failed: $(cat "$work/$name.send")"
  local status=0
  wait "$core_pid" || status=$?
  core_pid=
  ((status == 0)) || fail "$name: arvex-core ended with status $status: $(cat "$work/$name.out") $(tail -30 "$log")"
}

expect_line() {
  local log=$1 pattern=$2
  grep -q -- "$pattern" "$log" || fail "no line '$pattern' in $(basename "$log"): $(grep -v ' INFO \| DEBUG ' "$log" | tail -20)"
}

run_case clean
expect_line "$work/clean.log" "every frame completed or dropped frames=$frames completed=$frames dropped=0"
expect_line "$work/clean.log" "^mimo: frames $frames, bits $((frames * bits_per_frame)), bit errors 0, BER 0$"

# A pilot packet (symbol 1, antenna 3) and a data packet (symbol 6, antenna 7): either loss
# leaves its frame incomplete, and the frame is dropped rather than decoded from stale rows.
for lost in 100:11 150:55; do
  name=drop-${lost/:/-}
  run_case "$name" --drop-packet "$lost"
  expect_line "$work/$name.log" "every frame completed or dropped frames=$frames completed=$((frames - 1)) dropped=1"
  expect_line "$work/$name.log" "frame dropped frame=${lost%%:*} .*reason=incomplete"
  expect_line "$work/$name.log" "^mimo: frames $((frames - 1)), bits $(((frames - 1) * bits_per_frame)), bit errors 0, BER 0$"
done
echo "mimo test: $frames frames decoded without bit errors; a frame missing a packet was dropped"
