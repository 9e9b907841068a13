import pytest

from arvex.errors import ArvexError
from arvex.statistics import parse_duration_ns, parse_statistics, read_statistics

from conftest import DATA


@pytest.mark.parametrize("text, nanoseconds", [
    ("0.0000ns", 0.0),
    ("999.0000ns", 999.0),
    ("1.5000µs", 1500.0),
    ("1.5000ms", 1.5e6),
    ("2.0000s", 2e9),
])
def test_durations_become_nanoseconds(text, nanoseconds):
    assert parse_duration_ns(text) == pytest.approx(nanoseconds)


@pytest.mark.parametrize("text", ["", "1.5", "ms", "1.5 min", "-3.0000ns"])
def test_a_text_that_is_no_duration_is_refused(text):
    with pytest.raises(ArvexError, match="not a duration"):
        parse_duration_ns(text)


def test_a_recorded_statistics_file_is_read_whole():
    stats = read_statistics(DATA / "fanout_barrier.stats.txt")
    assert (stats.total_slots, stats.timing_method) == (5, "Instant")
    assert stats.total_frames == 60 and sum(stats.frames_per_slot.values()) == 60
    assert (stats.excluded_frames, stats.steady_frames) == (5, 55)
    assert stats.min_frame_ns <= stats.avg_frame_ns <= stats.max_frame_ns
    assert sorted(stats.tasks) == ["combine", "decode", "equalise", "receive"]
    # Executions per steady frame follow the graph's factors: 8 antennas, 2 combiners, 1 decoder.
    assert {name: task.executions // 55 for name, task in stats.tasks.items()} == {
        "combine": 2, "decode": 1, "equalise": 8, "receive": 8}
    for task in stats.tasks.values():
        assert task.min_ns <= task.avg_ns <= task.max_ns
        assert sum(share.executions for share in task.by_worker.values()) == task.executions
        assert sum(share.total_ns for share in task.by_worker.values()) == pytest.approx(task.total_ns, rel=1e-3)
    assert set(stats.resolution_threads) == {0}
    assert {"Preparation", "Slot Check"} <= set(stats.resolution_threads[0])


def test_a_run_without_frames_has_no_frame_figures():
    text = ("Time Statistics for t.txt\nTotal Slots: 2\nTiming Method: Instant\n"
            "Worker Slots: 0..1, System Thread Slots: 1..2\n****************\n"
            "Aggregated Statistics (All Slots):\n  Total Frames Processed: 0\n  Frames per Slot: Slot 0: 0\n"
            "****************\nPer-Task Analysis (Aggregated):\n")
    stats = parse_statistics(text)
    assert stats.total_frames == 0 and stats.avg_frame_ns is None and stats.tasks == {}


@pytest.mark.parametrize("text, message", [
    ("", "must start with"),
    ("hello\n", "must start with"),
    ("Time Statistics for x\nTotal Slots: many\n", "line 2"),
    ("Time Statistics for x\n  Min/Max Per Frame: 1.0000ns\n", "line 2"),
])
def test_a_malformed_text_is_refused_with_its_line(text, message):
    with pytest.raises(ArvexError, match=message):
        parse_statistics(text)


def test_a_missing_file_is_named(tmp_path):
    with pytest.raises(ArvexError, match="cannot read statistics file .*absent.txt"):
        read_statistics(tmp_path / "absent.txt")
