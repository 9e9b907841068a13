import json
from collections import Counter
from pathlib import Path

import numpy as np
import pytest

from arvex.errors import ArvexError
from arvex.trace import load_trace

RECORDED = Path(__file__).resolve().parent / "data" / "fanout_barrier.trace.json"


@pytest.fixture(scope="module")
def raw() -> dict:
    return json.loads(RECORDED.read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def trace():
    return load_trace(RECORDED)


@pytest.mark.parametrize("source", [RECORDED, str(RECORDED), "parsed"], ids=["path", "str", "dict"])
def test_every_form_of_source_reads_the_same_trace(source, raw, trace):
    loaded = load_trace(raw if source == "parsed" else source)
    assert loaded.frames == trace.frames
    assert loaded.kernel_calls == trace.kernel_calls


def test_recorded_frames_match_their_begin_and_end_events(raw, trace):
    begins = {e["id"]: e for e in raw["traceEvents"] if e["ph"] == "b"}
    ends = {e["id"]: e["ts"] for e in raw["traceEvents"] if e["ph"] == "e"}
    assert list(trace.frames) == list(range(60))
    for frame, span in trace.frames.items():
        assert span.slot == begins[frame]["args"]["slot"]
        assert span.latency_us == pytest.approx(ends[frame] - begins[frame]["ts"])

    ids, latencies = trace.frame_latencies()
    assert ids.tolist() == list(range(60))
    assert latencies.dtype == np.float64
    assert (latencies > 0).all()
    assert latencies.tolist() == pytest.approx([trace.frames[i].latency_us for i in range(60)])


def test_recorded_kernel_calls_are_per_worker_with_their_frame(trace):
    assert trace.thread_names == {1: "resolution-0", 2: "worker-0"}
    assert trace.dropped_events == 0
    # The resolution thread's own work is not a worker's.
    assert list(trace.kernel_calls) == ["worker-0"]
    assert {piece.name for piece in trace.other_work["resolution-0"]} == {"Preparation"}

    calls = trace.kernel_calls["worker-0"]
    assert len(calls) == trace.call_count == 1140
    assert [call.start_us for call in calls] == sorted(call.start_us for call in calls)
    # fanout_barrier: receive and equalise have factor 8, combine 2, decode 1, in every frame.
    per_frame = Counter((call.frame, call.name) for call in calls)
    assert set(per_frame) == {(frame, name) for frame in range(60) for name in ("receive", "equalise", "combine", "decode")}
    assert {per_frame[frame, "receive"] for frame in range(60)} == {8}
    assert {per_frame[frame, "equalise"] for frame in range(60)} == {8}
    assert {per_frame[frame, "combine"] for frame in range(60)} == {2}
    assert {per_frame[frame, "decode"] for frame in range(60)} == {1}
    assert {call.instance for call in calls if call.name == "receive"} == set(range(8))
    assert all(call.slot == trace.frames[call.frame].slot for call in calls)


@pytest.mark.parametrize(("first", "last", "frames"), [
    (28, 31, {28, 29, 30, 31}),
    (7, 7, {7}),
    (58, 500, {58, 59}),
    (1000, 1001, set()),
])
def test_calls_in_frames_keeps_the_window_inclusive(trace, first, last, frames):
    chosen = trace.calls_in_frames(first, last)
    assert list(chosen) == ["worker-0"]  # an empty window still names every worker track
    assert {call.frame for call in chosen["worker-0"]} == frames
    assert len(chosen["worker-0"]) == 19 * len(frames)


def event(ph, tid, ts, **more):
    return {"ph": ph, "pid": 1, "tid": tid, "ts": ts, **more}


def frame_event(ph, ts, frame, slot):
    return event(ph, 1, ts, cat="frames", id=frame, name="frames", args={"frame": frame, "slot": slot})


def thread(tid, name):
    return {"ph": "M", "pid": 1, "tid": tid, "name": "thread_name", "args": {"name": name}}


def kernel_call(tid, ts, dur, name, frame, instance=0, slot=0):
    return event("X", tid, ts, dur=dur, name=name, args={"frame": frame, "slot": slot, "instance": instance})


def test_edge_cases_of_a_hand_written_trace():
    events = [
        thread(1, "resolution-0"), thread(2, "worker-10"), thread(3, "worker-2"), thread(4, "rx-0"),
        thread(5, "worker-1"),
        # Out of id order in the file; frame 3 never ends; frame 9's begin was dropped.
        frame_event("b", 10.0, 2, 1), frame_event("b", 5.0, 1, 0), frame_event("b", 30.0, 3, 0),
        frame_event("e", 40.0, 2, 1), frame_event("e", 25.0, 1, 0), frame_event("e", 50.0, 9, 2),
        event("C", 1, 5.0, name="frames in flight", args={"value": 1}),
        event("X", 1, 6.0, dur=1.0, name="Preparation"),
        kernel_call(3, 12.0, 2.0, "b", 2), kernel_call(3, 11.0, 0.5, "a", 2), kernel_call(2, 7.0, 1.0, "a", 1),
        event("X", 2, 26.0, dur=0.5, name="post"),  # a post node: no frame
        event("i", 4, 8.0, s="t", name="packet", args={"bytes": 64}),
    ]
    trace = load_trace({"traceEvents": events})

    assert list(trace.frames) == [1, 2, 3]
    assert trace.frames[3].end_us is None and trace.frames[3].latency_us is None
    ids, latencies = trace.frame_latencies()
    assert ids.tolist() == [1, 2]
    assert latencies.tolist() == pytest.approx([20.0, 30.0])

    # Worker tracks in index order, an idle one included; receivers and resolution are not workers.
    assert list(trace.kernel_calls) == ["worker-1", "worker-2", "worker-10"]
    assert trace.kernel_calls["worker-1"] == []
    assert [call.name for call in trace.kernel_calls["worker-2"]] == ["a", "b"]
    assert [piece.name for piece in trace.other_work["worker-10"]] == ["post"]
    assert trace.dropped_events == 0


def test_a_bare_event_list_and_shared_track_names_are_read():
    events = [thread(2, "worker-0"), thread(3, "worker-0"), kernel_call(2, 1.0, 1.0, "a", 0), kernel_call(3, 1.0, 1.0, "a", 0)]
    trace = load_trace(events)
    assert sorted(trace.kernel_calls) == ["worker-0 (tid 2)", "worker-0 (tid 3)"]


@pytest.mark.parametrize(("content", "message"), [
    (b"{not json", "not JSON"),
    (b"\xff\xfe\x00garbage", "not UTF-8"),
    (b'"a string"', "no traceEvents"),
    (b'{"events": []}', "no traceEvents"),
    (b'{"traceEvents": {}}', "no traceEvents"),
    (b'{"traceEvents": [1]}', "event 0 is not an object"),
    (b'{"traceEvents": [{"ph": "X", "tid": 1, "ts": "soon", "dur": 1}]}', "event 0"),
    (b'{"traceEvents": [{"ph": "X", "tid": 1, "dur": 1}]}', "event 0"),
    (b'{"traceEvents": [{"ph": "M"}, {"ph": "b", "cat": "frames", "ts": 1}]}', "event 1"),
    (b'{"traceEvents": [{"ph": "X", "tid": 1, "ts": 1, "dur": 1, "args": {"frame": "x"}}]}', "event 0"),
])
def test_a_file_that_is_not_a_trace_is_refused_with_its_path(tmp_path, content, message):
    path = tmp_path / "bad.json"
    path.write_bytes(content)
    with pytest.raises(ArvexError, match=message) as caught:
        load_trace(path)
    assert str(path) in str(caught.value)


def test_a_missing_file_is_named(tmp_path):
    with pytest.raises(ArvexError, match=r"cannot read trace .*missing\.json"):
        load_trace(tmp_path / "missing.json")
