import copy
import json
from pathlib import Path

import matplotlib
import numpy as np
import pytest
from matplotlib.image import imread

from arvex.errors import ArvexError
from arvex.plots import (NEEDS_TRACE, EmptyPlotError, _busy_until, _percentile, default_gantt_window, plot_gantt,
                         plot_latency, plot_latency_over_frames, plot_node_times, plot_worker_utilisation, write_plots)
from arvex.trace import KernelCall, load_trace

DATA = Path(__file__).resolve().parent / "data"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
ALL_PLOTS = {"node_times", "worker_utilisation", "latency", "latency_over_frames", "gantt"}


@pytest.fixture(scope="module")
def report() -> dict:
    return json.loads((DATA / "fanout_barrier.report.json").read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def raw_trace() -> dict:
    return json.loads((DATA / "fanout_barrier.trace.json").read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def trace(raw_trace):
    return load_trace(raw_trace)


@pytest.fixture(scope="module")
def every_plot(tmp_path_factory, report, trace):
    return write_plots(report, tmp_path_factory.mktemp("plots"), trace=trace)


def assert_drawn_png(path: Path) -> None:
    assert path.read_bytes()[:8] == PNG_SIGNATURE
    pixels = imread(path)[..., :3]
    assert pixels.shape[0] > 200 and pixels.shape[1] > 400
    # A blank or single-colour canvas has (almost) no spread.
    assert pixels.std() > 0.05


def svg_text(draw) -> str:
    """What `draw()` writes as SVG, with its text kept as text so it can be searched."""
    with matplotlib.rc_context({"svg.fonttype": "none"}):
        return Path(draw()).read_text(encoding="utf-8")


def test_with_a_trace_every_plot_is_written(every_plot):
    assert set(every_plot) == ALL_PLOTS
    assert every_plot.skipped == {}
    assert all(path.suffix == ".png" and path.name == f"{name}.png" for name, path in every_plot.items())


@pytest.mark.parametrize("name", sorted(ALL_PLOTS))
def test_each_plot_is_a_drawn_png(every_plot, name):
    assert_drawn_png(every_plot[name])


def test_without_a_trace_only_the_report_plots_are_written(tmp_path, report):
    written = write_plots(report, tmp_path / "new" / "dir")
    assert set(written) == {"node_times", "worker_utilisation"}
    assert written.skipped == {"latency": NEEDS_TRACE, "latency_over_frames": NEEDS_TRACE, "gantt": NEEDS_TRACE}
    assert sorted(path.name for path in (tmp_path / "new" / "dir").iterdir()) == ["node_times.png",
                                                                                  "worker_utilisation.png"]


def test_utilisation_without_a_trace_is_drawn(tmp_path, report):
    assert_drawn_png(plot_worker_utilisation(report, tmp_path / "busy.png"))


def test_latency_marks_the_reports_figures_and_says_so(tmp_path, trace, report):
    _, latencies = trace.frame_latencies()
    summary = report["summary"]
    text = svg_text(lambda: plot_latency(latencies, tmp_path / "latency.svg",
                                         p50=summary["p50_latency_us"], p99=summary["p99_latency_us"]))
    assert text.startswith("<?xml")
    assert "p50 = 303.9 µs (report" in text and "p99 = 5,047.7 µs (report" in text


def test_latency_marks_its_own_percentiles_without_the_reports(tmp_path):
    text = svg_text(lambda: plot_latency(np.arange(1.0, 11.0), tmp_path / "latency.svg"))
    assert "p50 = 6.0 µs (of these 10 frames)" in text and "p99 = 10.0 µs" in text


def test_node_times_keep_the_reports_order(tmp_path, report):
    names = [node["name"] for node in report["per_node"]]
    assert names != sorted(names)
    text = svg_text(lambda: plot_node_times(report, tmp_path / "nodes.svg"))
    assert [text.index(f">{name}<") for name in names] == sorted(text.index(f">{name}<") for name in names)


@pytest.mark.parametrize(("values", "q", "expected"), [
    ([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 0.5, 6.0),  # index 4.5 rounds up
    ([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 0.99, 10.0),
    ([7.5], 0.99, 7.5),
    ([1, 2], 0.5, 2.0),
    ([1, 2, 3], 0.5, 2.0),
])
def test_percentiles_follow_the_reports_rule(values, q, expected):
    assert _percentile(np.array(values, dtype=float), q) == expected


def test_busy_time_counts_only_the_part_of_a_call_before_each_time():
    calls = [KernelCall("a", 0.0, 2.0, 0, 0, 0), KernelCall("b", 5.0, 1.0, 0, 0, 1)]
    times = np.array([0.0, 1.0, 3.0, 5.5, 10.0])
    assert _busy_until(calls, times).tolist() == [0.0, 1.0, 2.0, 2.5, 3.0]


@pytest.mark.parametrize(("frame_count", "expected"), [(60, (28, 31)), (2, (0, 1)), (1, (0, 0))])
def test_default_gantt_window_is_a_few_frames_in_the_middle(raw_trace, frame_count, expected):
    events = [event for event in raw_trace["traceEvents"]
              if event.get("args", {}).get("frame", 0) < frame_count]
    assert default_gantt_window(load_trace(events)) == expected


def test_degenerate_inputs_skip_only_the_plots_they_cannot_feed(tmp_path, report, raw_trace):
    no_nodes = {**report, "per_node": []}
    unended = {**raw_trace, "traceEvents": [event for event in raw_trace["traceEvents"] if event["ph"] != "e"]}
    written = write_plots(no_nodes, tmp_path, trace=load_trace(unended), fmt="svg")
    # The Gantt chart falls back on the frames that have calls.
    assert set(written) == {"worker_utilisation", "gantt"}
    assert "no per-node statistics" in written.skipped["node_times"]
    assert "no completed frames" in written.skipped["latency"]
    assert "no completed frames" in written.skipped["latency_over_frames"]
    assert all(path.read_text(encoding="utf-8").startswith("<?xml") for path in written.values())


def test_an_empty_frame_window_asked_for_writes_nothing(tmp_path, report, trace):
    with pytest.raises(EmptyPlotError, match=r"no kernel calls in frames 100-120 \(the trace has calls of frames 0-59\)"):
        write_plots(report, tmp_path / "out", trace=trace, frames=(100, 120))
    assert not (tmp_path / "out").exists()


def no_calls(events):
    return load_trace({"traceEvents": [event for event in events if event["ph"] != "X"]})


@pytest.mark.parametrize("draw", [
    lambda report, raw, path: plot_node_times({**report, "per_node": []}, path),
    lambda report, raw, path: plot_worker_utilisation({"resource_utilization": {"worker_busy_pct": []}}, path),
    lambda report, raw, path: plot_latency([], path),
    lambda report, raw, path: plot_latency([float("nan")], path),
    lambda report, raw, path: plot_latency_over_frames([], [], path),
    lambda report, raw, path: plot_gantt(load_trace(raw), path, frames=(1000, 1001)),
    lambda report, raw, path: plot_gantt(no_calls(raw["traceEvents"]), path),
], ids=["no nodes", "no workers", "no latencies", "only nan", "no frames", "empty window", "no calls"])
def test_nothing_to_draw_is_refused_without_a_file(tmp_path, report, raw_trace, draw):
    path = tmp_path / "plot.png"
    with pytest.raises(EmptyPlotError):
        draw(report, raw_trace, path)
    assert not path.exists()


@pytest.mark.parametrize(("change", "message"), [
    (lambda report: report.pop("per_node"), "no per_node list"),
    (lambda report: report["per_node"][1].pop("p99_exec_us"), r"per_node\[1\] \(equalise\) has no p99_exec_us"),
    (lambda report: report["per_node"][2].update(mean_exec_us="fast"), r"per_node\[2\] \(decode\): mean_exec_us is not"),
    (lambda report: report["per_node"].append("decode"), r"per_node\[4\] is not a node"),
    (lambda report: report["resource_utilization"].update(worker_busy_pct=["high"]), "not a number"),
    (lambda report: report.pop("resource_utilization"), "worker_busy_pct"),
])
def test_a_malformed_report_is_an_error_not_a_skip(tmp_path, report, change, message):
    broken = copy.deepcopy(report)
    change(broken)
    with pytest.raises(ArvexError, match=message) as caught:
        write_plots(broken, tmp_path / "out")
    assert not isinstance(caught.value, EmptyPlotError)
    assert not (tmp_path / "out").exists()


def test_null_figures_in_the_report_are_drawn_as_missing(tmp_path, report):
    # The report writes a figure that is not finite as null.
    nulls = copy.deepcopy(report)
    nulls["per_node"][0]["p99_exec_us"] = None
    nulls["resource_utilization"]["worker_busy_pct"] = [None, 0.5]
    assert_drawn_png(plot_node_times(nulls, tmp_path / "nodes.png"))
    assert_drawn_png(plot_worker_utilisation(nulls, tmp_path / "busy.png"))


@pytest.mark.parametrize(("call", "message"), [
    (lambda report, path: plot_node_times(report, path / "nodes.jpg"), r"\.png or \.svg"),
    (lambda report, path: write_plots(report, path, fmt="pdf"), "unknown plot format"),
    (lambda report, path: write_plots(report, path, frames=(1, 2)), "needs a trace"),
    (lambda report, path: write_plots(path / "missing.json", path), r"cannot read report .*missing\.json"),
])
def test_bad_arguments_are_refused(tmp_path, report, call, message):
    with pytest.raises(ArvexError, match=message):
        call(report, tmp_path)


def test_a_report_file_that_is_not_json_is_named(tmp_path):
    path = tmp_path / "report.json"
    path.write_text("Time Statistics for run\n", encoding="utf-8")
    with pytest.raises(ArvexError, match=f"{path} is not a performance report"):
        write_plots(path, tmp_path / "out")
