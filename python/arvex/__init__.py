"""Arvex from Python: build a task graph, run it with arvex-core, read and plot what it measured.

    import arvex
    from arvex import Graph, res, ref, f32

    g = Graph()
    gain = g.init("gain", f32(0.5))
    src = g.node("src", "noop", factor=4)
    scale = g.node("scale", "noop", factor=4, args=[res(src, "0"), ref(gain)])
    g.node("sum", "noop", args=[res(scale, "0-3")])
    result = arvex.run(g, frames=10_000, slots=4, report=True, trace=True)
    print(result.summary())
    result.plot("plots")
"""

from .arguments import *  # noqa: F401,F403
from .arguments import __all__ as _arguments
from .errors import ArvexError, CoreNotFoundError, GraphError, GraphWarning, RunError
from .graph import *  # noqa: F401,F403
from .graph import __all__ as _graph
from .literals import *  # noqa: F401,F403
from .literals import __all__ as _literals
from .plots import write_plots
from .runner import FrameLatency, RunInterrupted, RunResult, find_core, run
from .statistics import Statistics, parse_statistics, read_statistics
from .trace import Trace, load_trace

__version__ = "1.2.0"


__all__ = [
    *_arguments, *_graph, *_literals,
    "ArvexError", "CoreNotFoundError", "GraphError", "GraphWarning", "RunError",
    "FrameLatency", "RunInterrupted", "RunResult", "find_core", "run",
    "Statistics", "parse_statistics", "read_statistics", "Trace", "load_trace", "write_plots",
]
