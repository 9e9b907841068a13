#!/usr/bin/env python3
"""The pipeline example (src x4 -> scale x4 -> sum) built in Python, run with arvex-core, then
its summary printed and its plots written.

    make demo                        # builds build/release/src/program/arvex-core
    python3 -m venv --system-site-packages .venv && .venv/bin/pip install ./python
    .venv/bin/python examples/python/build_and_run.py --out plots

arvex-core is found through ARVEX_CORE, PATH or the build tree of the working directory.
"""

import argparse
import sys
from pathlib import Path

import arvex
from arvex import Graph, f32, ref, res


def build_pipeline() -> Graph:
    g = Graph()
    gain = g.init("gain", f32(0.5))
    src = g.node("src", "noop", factor=4)
    scale = g.node("scale", "noop", factor=4, args=[res(src, "0"), ref(gain)])
    g.node("sum", "noop", args=[res(scale, "0-3")])
    return g


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=5000, help="frames to run (default 5000)")
    parser.add_argument("--slots", type=int, default=4, help="frames in flight (default 4)")
    parser.add_argument("--out", default="arvex-plots",
                        help="directory for the plots, and the run's own files in its run/ (default arvex-plots)")
    parser.add_argument("--format", choices=("png", "svg"), default="png")
    options = parser.parse_args()

    graph = build_pipeline()
    try:
        result = arvex.run(graph, frames=options.frames, slots=options.slots, report=True, trace=True,
                           exclude_frames=min(100, options.frames // 10), workdir=Path(options.out) / "run")
    except arvex.ArvexError as error:
        print(f"build_and_run: {error}", file=sys.stderr)
        return 1
    print(result.summary())
    written = result.plot(options.out, fmt=options.format)
    for name, path in written.items():
        print(f"  {name}: {path}")
    for name, reason in written.skipped.items():
        print(f"  {name} skipped: {reason}")
    print(f"  the run's graph file, log, statistics, report and trace: {result.workdir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
