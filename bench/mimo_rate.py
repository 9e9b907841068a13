#!/usr/bin/python3
"""The MIMO receiver on three engines, fed the same frames the same way (mimo-send over UDP
loopback, two sockets): arvex-core with the example's kernel library, and arvex_mimo_peer's
oneTBB flow graph and plain sequential loop over the same DSP stages.

For each engine: the highest frame rate at which every one of --frames frames is decoded (no
frame dropped, no bit error), found by doubling from --start-rate and then halving the gap
--refine times; then frame latency p50 / p99 / max at 50 % and 90 % of Arvex's highest rate.
Every engine runs as it would in production: Arvex reports its frame latency (first packet
received to frame completed, like the peers') at the end of every run, with no --timing.
Prints a Markdown table.

  bench/mimo_rate.py BUILD_DIR MIMO_BUILD_DIR [--frames N] [--start-rate R] [--refine N]
                     [--slots N] [--park-frames N] [--engines arvex,tbb,sequential] [--arvex-args "OPTIONS"]

BUILD_DIR holds arvex-core (src/program) and arvex_mimo_peer (bench); MIMO_BUILD_DIR the
example built against the installed package (scripts/build_mimo_example.sh): its kernel
library and mimo-send.
"""

import argparse
import math
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORT = 47100
SOCKETS = 2
EXCLUDE = 100  # warm-up frames left out of the latency figures
# Arvex on two cores: two workers and a resolution thread that sleeps once idle for 5 µs and
# shares the first worker's core, the receiver unpinned beside them; --slots frames in flight
# (64 by default, the peers' ring of frames) and --park-frames more waiting for a slot.
ARVEX_LAYOUT = ["--workers", "2", "--system-threads", "1", "--core-offset", "0", "--resolution-park-us", "5"]


class Outcome:
    def __init__(self, completed, dropped, bit_errors, p50, p99, worst, detail=""):
        self.completed, self.dropped, self.bit_errors = completed, dropped, bit_errors
        self.p50, self.p99, self.worst = p50, p99, worst
        self.detail = detail  # why frames were lost, where the engine says

    def clean(self, frames):
        return self.completed == frames and self.dropped == 0 and self.bit_errors == 0


def tail(path):
    try:
        return open(path, errors="replace").read()[-2000:]
    except FileNotFoundError:
        return ""


def wait_for(path, texts, proc, seconds, output):
    """Waits until `path` holds one of `texts` (a text or a tuple of them)."""
    texts = (texts,) if isinstance(texts, str) else texts
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"the receiver ended before it was ready: {tail(output)} {tail(path)}")
        try:
            content = open(path, errors="replace").read()
            if any(text in content for text in texts):
                return
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    raise RuntimeError(f"none of {texts} in {path} after {seconds} s")


def send(mimo, frames, rate):
    subprocess.run([os.path.join(mimo, "mimo-send"), "--preset", "small", "--snr", "30", "--seed", "1",
                    "--frames", str(frames + 1), "--rate", str(rate), "--port", str(PORT), "--sockets", str(SOCKETS)],
                   check=True, stdout=subprocess.DEVNULL)


def feed(proc, ready_file, ready_text, output, mimo, frames, rate):
    """Sends the frames once the receiver `proc` has written `ready_text`, and waits for it to end.

    A receiver still running long after the stream ended (its last frames were lost on the way,
    so it never learns that the stream is over) is stopped with SIGTERM, which makes arvex-core
    write its report with the frames it could not settle."""
    try:
        wait_for(ready_file, ready_text, proc, 60, output)
        send(mimo, frames, rate)
        try:
            proc.wait(timeout=120 + frames / rate)
        except subprocess.TimeoutExpired:
            proc.terminate()
            proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def run_arvex(build, mimo, frames, rate, work, slots, park_frames, extra):
    """One run; the latency figures come from the run's own "frame latency" line."""
    log = os.path.join(work, "arvex.log")
    if os.path.exists(log):
        os.remove(log)
    core = os.path.join(build, "src", "program", "arvex-core")
    output = os.path.join(work, "arvex.out")
    with open(output, "w") as output_file:
        proc = subprocess.Popen([core, "--json", os.path.join(ROOT, "examples", "mimo", "graph_small.json"),
                                 "--dylib", os.path.join(mimo, "libmimo_kernels.so"), *ARVEX_LAYOUT, *extra,
                                 "--slots", str(slots), "--park-frames", str(park_frames), "--max-frames", str(frames),
                                 "--exclude-frames", str(EXCLUDE), "--output", log],
                                stdout=output_file, stderr=subprocess.STDOUT)
    # A receiver thread, or with --inline-receive the resolution thread, reads the sockets.
    feed(proc, log, ("receiver thread started", "sockets read by the resolution threads"), output, mimo, frames, rate)
    text = open(log, errors="replace").read()
    done = re.search(r"every frame completed or dropped frames=(\d+) completed=(\d+) dropped=(\d+)", text)
    bits = re.search(r"^mimo: frames (\d+), bits (\d+), bit errors (\d+)", text, re.M)
    # A run stopped by the feeder: its post node did not run, and the frames it could not settle
    # count as dropped.
    stopped = re.search(r"frames neither completed nor dropped frames=(\d+) completed=(\d+) dropped=(\d+) "
                        r"unaccounted=(\d+)", text)
    if stopped and not done:
        return Outcome(int(stopped.group(2)), int(stopped.group(3)) + int(stopped.group(4)),
                       int(bits.group(3)) if bits else 0, math.nan, math.nan, math.nan,
                       f"stopped after the stream ended, {stopped.group(4)} frames never settled")
    if not done or not bits:
        raise RuntimeError(f"arvex-core at {rate} frames/s printed no totals: {tail(output)} {text[-2000:]}")
    completed, dropped = int(done.group(2)), int(done.group(3))
    latency = re.search(r"frame latency frames=\d+ p50_us=([0-9.]+) p99_us=([0-9.]+) max_us=([0-9.]+)", text)
    p50, p99, worst = (float(v) for v in latency.groups()) if latency else (math.nan,) * 3
    # The drop report: frames given up by reason, and packets lost before admission.
    reasons = re.search(r"frames dropped \(no available slots\) (.*)$", text, re.M)
    packets = re.search(r"total packets dropped across all sockets (.*)$", text, re.M)
    detail = "; ".join(m.group(1) for m in (reasons, packets) if m)
    return Outcome(completed, dropped, int(bits.group(3)), p50, p99, worst, detail)


def run_peer(engine, build, mimo, frames, rate, work):
    err = os.path.join(work, f"{engine}.err")
    out = os.path.join(work, f"{engine}.out")
    peer = os.path.join(build, "bench", "arvex_mimo_peer")
    with open(err, "w") as err_file, open(out, "w") as out_file:
        proc = subprocess.Popen([peer, "--engine", engine, "--frames", str(frames), "--port", str(PORT),
                                 "--sockets", str(SOCKETS), "--exclude-frames", str(EXCLUDE)],
                                stdout=out_file, stderr=err_file)
        feed(proc, err, "listening", out, mimo, frames, rate)
    text = open(out).read()
    m = re.search(r"completed (\d+), dropped (\d+), bits \d+, bit errors (\d+), latency p50 ([0-9.]+) µs, "
                  r"p99 ([0-9.]+) µs, max ([0-9.]+) µs", text)
    if not m:
        raise RuntimeError(f"{engine} at {rate} frames/s printed no totals: {text} {open(err).read()[-2000:]}")
    return Outcome(int(m.group(1)), int(m.group(2)), int(m.group(3)), float(m.group(4)), float(m.group(5)),
                   float(m.group(6)))


def run(engine, args, rate, work):
    if engine == "arvex":
        return run_arvex(args.build, args.mimo, args.frames, rate, work, args.slots, args.park_frames,
                         shlex.split(args.arvex_args))
    return run_peer(engine, args.build, args.mimo, args.frames, rate, work)


def progress(engine, rate, outcome):
    print(f"  {engine:18} {rate:6.0f} frames/s: completed {outcome.completed}, dropped {outcome.dropped}, "
          f"bit errors {outcome.bit_errors}" + (f" ({outcome.detail})" if outcome.detail and outcome.dropped else ""),
          file=sys.stderr)


def highest_rate(engine, args, work):
    """Doubles the rate until a run drops a frame, then bisects the gap."""
    good, bad = 0, None
    rate = args.start_rate
    while bad is None and rate <= args.max_rate:
        outcome = run(engine, args, rate, work)
        progress(engine, rate, outcome)
        if outcome.clean(args.frames):
            good, rate = rate, rate * 2
        else:
            bad = rate
    for _ in range(args.refine if bad is not None else 0):
        rate = round((good + bad) / 2 / 10) * 10
        if rate in (good, bad):
            break
        outcome = run(engine, args, rate, work)
        progress(engine, rate, outcome)
        if outcome.clean(args.frames):
            good = rate
        else:
            bad = rate
    return good


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("mimo")
    parser.add_argument("--frames", type=int, default=10000)
    parser.add_argument("--start-rate", type=float, default=250)
    parser.add_argument("--max-rate", type=float, default=64000)
    parser.add_argument("--refine", type=int, default=3)
    parser.add_argument("--engines", default="arvex,tbb,sequential")
    parser.add_argument("--slots", type=int, default=64, help="Arvex's frames in flight (the peers assemble 64)")
    parser.add_argument("--park-frames", type=int, default=1,
                        help="Arvex's frames waiting for a slot: with the default, 65 frames in all, as the peers' 64")
    parser.add_argument("--arvex-args", default="",
                        help="more arvex-core options, as one shell-quoted text; "
                             "write --arvex-args=--inline-receive when it starts with a dash")
    args = parser.parse_args()
    engines = args.engines.split(",")
    if "arvex" not in engines:
        parser.error("the latency rates are fractions of Arvex's highest rate: --engines must include arvex")

    with tempfile.TemporaryDirectory(prefix="mimo-rate-") as work:
        highest = {}
        for engine in engines:
            highest[engine] = highest_rate(engine, args, work)
        loads = {share: highest["arvex"] * share for share in (0.5, 0.9)}
        latency = {}
        for engine in engines:
            for share, rate in loads.items():
                latency[(engine, share)] = run(engine, args, rate, work) if rate > 0 else None
                if latency[(engine, share)] is not None:
                    progress(engine, rate, latency[(engine, share)])

    print(f"MIMO small preset (M=8, K=4, N=256, 64 packets a frame), {args.frames} frames a run; "
          f"latency at 50 % = {loads[0.5]:.0f} and 90 % = {loads[0.9]:.0f} frames/s")
    print()
    print("| engine | highest rate, no drop (frames/s) | 50 %: p50 / p99 / max (µs), dropped | "
          "90 %: p50 / p99 / max (µs), dropped |")
    print("|---|---:|---|---|")
    for engine in engines:
        cells = []
        for share in (0.5, 0.9):
            o = latency[(engine, share)]
            cells.append("n/a" if o is None else
                         f"{o.p50:.0f} / {o.p99:.0f} / {o.worst:.0f}, {o.dropped}" +
                         ("" if o.bit_errors == 0 else f", {o.bit_errors} bit errors"))
        print(f"| {engine} | {highest[engine]:.0f} | {cells[0]} | {cells[1]} |")


if __name__ == "__main__":
    main()
