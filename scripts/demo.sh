#!/usr/bin/env bash
# The program's main job on bundled example graphs: many frames through the pipeline example on
# four slots, the same graph with inline continuation and the custom scheduler, the fan-out
# example on eight slots, a few frames of the Python example through the bridge, the network
# example, the pipeline built and plotted from Python, and the MIMO receiver fed over UDP. The
# layout (one resolution thread, one worker, from core 0) fits a 2-core machine.
set -euo pipefail
core="${1:?usage: demo.sh path/to/arvex-core [path/to/mimo-build]}"
log="$(mktemp)"
stats="$(mktemp -d)"
trap 'rm -rf "$log" "$stats"' EXIT

"$core" --version
run() {
  echo
  echo "\$ $core $(printf "%q " "$@")"
  local start end
  start=$(date +%s%N)
  "$core" "$@" --output "$log"
  end=$(date +%s%N)
  echo "exit status: 0, $(grep -c 'slot completed' "$log") frames completed in $(( (end - start) / 1000000 )) ms"
  grep -E 'core allocation|max frames reached|Shutdown flag' "$log" | sed 's/^/  | /'
}
threads=(--workers 1 --system-threads 1 --core-offset 0)
layout=(--dylib '' "${threads[@]}")
run --json examples/pipeline.json "${layout[@]}" --slots 4 --max-frames 20000
run --json examples/pipeline.json "${layout[@]}" --slots 4 --max-frames 20000 --inline-continuation --custom
run --json examples/fanout_barrier.json "${layout[@]}" --slots 8 --max-frames 20000

# Where the time goes: the pipeline again with --timing (statistics after 100 warm-up frames)
# and --report (the JSON performance report).
run --json examples/pipeline.json "${layout[@]}" --slots 4 --max-frames 2000 \
  --timing "$stats/pipeline.txt" --exclude-frames 100 --report "$stats/report.json"
sed 's/^/  | /' "$stats/pipeline.txt"
echo "  | report: $(wc -c < "$stats/report.json") bytes of JSON, critical path: $(python3 -c \
  'import json,sys; print(" -> ".join(json.load(open(sys.argv[1]))["critical_path"]["nodes_sample"]))' "$stats/report.json")"

# Python kernels: the example loads two functions from examples/python and calls them each frame.
bridge=$(ls "$(dirname "$(dirname "$core")")"/python_bridge/arvex_python_bridge*.so)
echo
echo "\$ PYTHONPATH=examples/python $core --json examples/python/python_pipeline.json --dylib $bridge ${threads[*]} --slots 2 --max-frames 3"
PYTHONPATH=examples/python "$core" --json examples/python/python_pipeline.json --dylib "$bridge" "${threads[@]}" \
  --slots 2 --max-frames 3 --output "$log"
grep 'python report' "$log" | sed 's/^/  | /'

# Frames from the network: the sender streams 1000 frames of 8 packets over loopback into the
# network example (ports 47000-47001), shuffled within frames.
send="$(dirname "$(dirname "$core")")/udp_sender/arvex-udp-send"
echo
echo "\$ $core --json examples/network_loopback.json --dylib '' ${threads[*]} --slots 8 --max-frames 1000 &"
echo "\$ $send --port 47000 --sockets 2 --frames 1000 --packets 8 --length 256 --rate 10000 --shuffle"
rm -f "$log"
"$core" --json examples/network_loopback.json --dylib '' "${threads[@]}" --slots 8 --max-frames 1000 --output "$log" &
pid=$!
for _ in $(seq 100); do grep -q "multi-socket receiver thread started" "$log" 2>/dev/null && break; sleep 0.05; done
"$send" --port 47000 --sockets 2 --frames 1000 --packets 8 --length 256 --rate 10000 --shuffle | sed 's/^/  | /'
wait "$pid"
echo "exit status: 0, $(grep -c 'slot completed' "$log") frames completed"
grep -E 'all frames received|packets dropped|frames dropped|discarded' "$log" | sed 's/^/  | /'

# The same pipeline built in Python with the front end in python/: run, summary, and plots
# kept in build/demo-plots.
echo
echo "\$ PYTHONPATH=python ARVEX_CORE=$core /usr/bin/python3 examples/python/build_and_run.py --out build/demo-plots"
PYTHONPATH=python ARVEX_CORE="$core" /usr/bin/python3 examples/python/build_and_run.py --out build/demo-plots | sed 's/^/  | /'

# The massive-MIMO uplink receiver (examples/mimo, built by scripts/build_mimo_example.sh into
# the directory given second): 8 antennas, 4 users, 64 packets a frame from mimo-send over
# loopback at 1000 frames/s, every frame decoded and its bits checked. Two workers: the
# resolution thread sleeps while idle (--resolution-park-us) and shares a core with one of them.
mimo="${2:-}"
if [[ -n $mimo ]]; then
  frames=2000
  rate=1000
  threads=(--workers 2 --system-threads 1 --core-offset 0 --resolution-park-us 5)
  echo
  echo "\$ $core --json examples/mimo/graph_small.json --dylib $mimo/libmimo_kernels.so ${threads[*]} --slots 8 --park-frames 64 --max-frames $frames --timing mimo.txt --report mimo.json &"
  echo "\$ $mimo/mimo-send --preset small --snr 30 --frames $((frames + 1)) --rate $rate --port 47100 --sockets 2"
  rm -f "$log"
  "$core" --json examples/mimo/graph_small.json --dylib "$mimo/libmimo_kernels.so" "${threads[@]}" --slots 8 \
    --park-frames 64 --max-frames $frames --timing "$stats/mimo.txt" --exclude-frames 100 \
    --report "$stats/mimo.json" --output "$log" &
  pid=$!
  for _ in $(seq 600); do grep -q "receiver thread started" "$log" 2>/dev/null && break; sleep 0.05; done
  # One frame past the budget tells the run that a frame still missing a packet will not get it.
  "$mimo/mimo-send" --preset small --snr 30 --frames $((frames + 1)) --rate $rate --port 47100 --sockets 2 |
    sed 's/^/  | /'
  wait "$pid"
  echo "exit status: 0"
  # The run's own latency line counts from a frame's first packet received, the report's from
  # the frame taking its slot; both include the arrival of its packets.
  grep -E 'every frame completed or dropped|^mimo: |frame latency' "$log" | sed 's/^/  | /'
  # Frames per second from the first to the last completion in the log; latency from the report.
  /usr/bin/python3 -c 'import datetime, json, sys
stamps = [datetime.datetime.fromisoformat(line.split()[0].rstrip("Z")) for line in open(sys.argv[1]) if "slot completed" in line]
rate = (len(stamps) - 1) / (stamps[-1] - stamps[0]).total_seconds()
s = json.load(open(sys.argv[2]))["summary"]
print("  | {:.0f} frames/s; frame latency p50 {:.0f} µs, p99 {:.0f} µs over {} steady frames".format(
    rate, s["p50_latency_us"], s["p99_latency_us"], s["total_frames"]))' "$log" "$stats/mimo.json"
fi
