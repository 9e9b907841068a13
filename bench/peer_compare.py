#!/usr/bin/env python3
"""Arvex against its peer, oneTBB's flow graph, on the same DAG shapes, in one run.

Per shape and slot count, alternately:
  - the peer (arvex_tbb_peer_bench): ns per task, frame latency p50 / p99;
  - the engine in process (arvex_engine_bench), with default options and with the best
    switches (--custom --inline-continuation --coalesce-barriers): ns per task, p50 / p99;
  - arvex-core as users run it, on the shape's graph file of "noop" kernels, with default
    options and with the best switches: ns per task = (T(N) - T(1)) / ((N - 1) x tasks), from
    the wall time of whole runs with logging off (median of --runs each); one worker, the
    resolution thread on the other core;
  - arvex-core with default switches and both cores for workers, the resolution thread sharing
    one and sleeping while idle (--workers 2 --resolution-park-us 5), as the peer has two threads;
and prints one table row with the ratios of Arvex's ns per task to the peer's.

    bench/peer_compare.py BUILD_DIR [--scale X] [--shape NAME] [--slots 1,4,8] [--runs N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

BEST_ENGINE = ["--scheduler", "custom", "--inline-continuation", "--coalesce-barriers"]
BEST_CORE = ["--custom", "--inline-continuation", "--coalesce-barriers"]
ONE_WORKER = ["--workers", "1", "--system-threads", "1", "--core-offset", "0"]
TWO_WORKERS = ["--workers", "2", "--system-threads", "1", "--core-offset", "0", "--resolution-park-us", "5"]


def tsv_rows(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines() if "\t" in line]


def peer(build, shape, slots, scale):
    row = tsv_rows([f"{build}/bench/arvex_tbb_peer_bench", "--shape", shape, "--slots", str(slots), "--tsv",
                    "--scale", str(scale)])[0]
    # name, slots, frames, tasks, ns/task, p50, p99, max, checks
    return {"frames": int(row[2]), "tasks": int(row[3]), "ns": float(row[4]), "p50": row[5], "p99": row[6],
            "ok": row[8] == "ok"}


def engine(build, shape, slots, scale, extra):
    row = tsv_rows([f"{build}/bench/arvex_engine_bench", "--shape", shape, "--slots", str(slots), "--tsv",
                    "--scale", str(scale), "--retries", "1"] + extra)[0]
    # name, slots, frames, tasks, ns/task, p50, p99, max, trip before, trip after, checks
    return {"ns": float(row[4]), "p50": row[5], "p99": row[6], "trip": row[8], "ok": row[10] == "ok"}


def core_wall(build, graph, slots, frames, extra, layout):
    command = [f"{build}/src/program/arvex-core", "--json", graph, "--dylib", "", *layout, "--slots", str(slots),
               "--max-frames", str(frames)] + extra
    env = dict(os.environ, RUST_LOG="error")
    start = time.perf_counter_ns()
    done = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter_ns() - start
    if done.returncode != 0:
        sys.exit(f"arvex-core failed ({done.returncode}): {done.stderr.strip()}")
    return wall


def core(build, graph, slots, frames, tasks, runs, extra, layout=ONE_WORKER):
    one = statistics.median(core_wall(build, graph, slots, 1, extra, layout) for _ in range(runs))
    many = statistics.median(core_wall(build, graph, slots, frames, extra, layout) for _ in range(runs))
    return (many - one) / ((frames - 1) * tasks)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", help="the release build folder, e.g. build/release")
    parser.add_argument("--scale", type=float, default=0.5, help="frames per run relative to the benchmarks'")
    parser.add_argument("--shape", action="append", help="only this shape (repeatable)")
    parser.add_argument("--slots", default="1,4,8")
    parser.add_argument("--runs", type=int, default=3, help="arvex-core runs per measurement")
    args = parser.parse_args()

    shapes = args.shape or ["chain 32", "fan 1-64-1", "layered 1-16-64-16-1", "wavefront 16x16", "barrier 256/16"]
    slot_counts = [int(s) for s in args.slots.split(",")]
    print("ns per task (frame latency p50 / p99 in us); ratio = Arvex ns per task / oneTBB's, "
          "default options and best switches (engine), and arvex-core with two workers")
    header = ["shape", "slots", "arvex-core", "arvex-core best", "arvex-core 2 workers", "engine", "engine best",
              "oneTBB", "ratio", "ratio best", "ratio 2 workers", "trip ns"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        for shape in shapes:
            graph = os.path.join(tmp, shape.replace(" ", "_").replace("/", "_") + ".json")
            with open(graph, "w") as f:
                f.write(subprocess.run([f"{args.build}/bench/arvex_engine_bench", "--graph-json", shape],
                                       check=True, capture_output=True, text=True).stdout)
            for slots in slot_counts:
                p = peer(args.build, shape, slots, args.scale)
                e = engine(args.build, shape, slots, args.scale, [])
                b = engine(args.build, shape, slots, args.scale, BEST_ENGINE)
                c = core(args.build, graph, slots, p["frames"], p["tasks"], args.runs, [])
                cb = core(args.build, graph, slots, p["frames"], p["tasks"], args.runs, BEST_CORE)
                c2 = core(args.build, graph, slots, p["frames"], p["tasks"], args.runs, [], TWO_WORKERS)
                failed = failed or not (p["ok"] and e["ok"] and b["ok"])
                cells = [shape, str(slots), f"{c:.0f}", f"{cb:.0f}", f"{c2:.0f}",
                         f"{e['ns']:.0f} ({e['p50']} / {e['p99']})", f"{b['ns']:.0f} ({b['p50']} / {b['p99']})",
                         f"{p['ns']:.0f} ({p['p50']} / {p['p99']})", f"{e['ns'] / p['ns']:.2f}",
                         f"{b['ns'] / p['ns']:.2f}", f"{c2 / p['ns']:.2f}", e["trip"]]
                print("| " + " | ".join(cells) + " |", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
