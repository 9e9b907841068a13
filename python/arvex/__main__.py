"""The ``arvex`` command: ``python3 -m arvex plot REPORT [--trace TRACE] -o DIR ...``.

Exit status: 0 on success, 2 for a usage error (argparse's own), 1 with a one-line message
on standard error for an input that cannot be read or an output that cannot be written.
"""

from __future__ import annotations

import argparse
import re
import sys
from collections.abc import Sequence

from .errors import ArvexError


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line `argv` (default: the process's); returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except (ArvexError, OSError) as error:
        # One line, whatever the message holds: scripts read it as one.
        message = " ".join(str(error).split())
        print(f"arvex {args.command}: {message}", file=sys.stderr)
        return 1


def build_parser() -> argparse.ArgumentParser:
    """The parser with every subcommand; each sets `run(args)` → exit status, and `parser` (its
    own, for usage errors found after parsing)."""
    parser = argparse.ArgumentParser(prog="arvex", description="Tools for the runs of arvex-core.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    _add_plot(commands)
    return parser


def _add_plot(commands) -> None:
    plot = commands.add_parser(
        "plot", help="draw the plots of a run from its --report (and --trace) files",
        description="Writes the plots of a run into DIR and prints the path of each. The latency "
                    "and Gantt plots need per-frame data, which only the trace has.")
    plot.add_argument("report", metavar="REPORT", help="the JSON report of the run (arvex-core --report)")
    plot.add_argument("--trace", metavar="TRACE", help="the trace of the same run (arvex-core --trace)")
    plot.add_argument("-o", "--output", metavar="DIR", required=True, help="directory to write the plots into")
    plot.add_argument("--format", choices=("png", "svg"), default="png", help="image format (default: png)")
    plot.add_argument("--frames", metavar="A-B", type=_frame_window,
                      help="frames the Gantt chart shows, inclusive (default: a few in the middle)")
    plot.set_defaults(run=_run_plot, parser=plot)


def _frame_window(text: str) -> tuple[int, int]:
    match = re.fullmatch(r"\s*(\d+)\s*(?:-\s*(\d+)\s*)?", text)
    if not match:
        raise argparse.ArgumentTypeError(f"not a frame window: {text!r} (want A-B, e.g. 10-13)")
    first = int(match.group(1))
    last = int(match.group(2)) if match.group(2) is not None else first
    if first > last:
        raise argparse.ArgumentTypeError(f"frame window {text!r} ends before it starts")
    return first, last


def _run_plot(args: argparse.Namespace) -> int:
    if args.frames is not None and args.trace is None:
        args.parser.error("--frames needs --trace")
    # matplotlib is slow to import; the usage errors above do not wait for it.
    from .plots import NEEDS_TRACE, write_plots

    written = write_plots(args.report, args.output, trace=args.trace, fmt=args.format, frames=args.frames)
    for path in written.values():
        print(path)
    needs_trace = [name for name, reason in written.skipped.items() if reason == NEEDS_TRACE]
    if needs_trace:
        print(f"arvex plot: skipped {', '.join(needs_trace)}: these plots need --trace", file=sys.stderr)
    for name, reason in written.skipped.items():
        if reason != NEEDS_TRACE:
            print(f"arvex plot: skipped {name}: {reason}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
