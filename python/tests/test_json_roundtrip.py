"""Every graph file under examples/ reads into a Graph that writes the same document back."""

import json
import warnings
from pathlib import Path

import pytest

from arvex.errors import GraphWarning
from arvex.graph import Graph

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

# The keys of each record of the format; anything else is ignored by arvex-core.
CONDITION = ("operation", "value", "value_type")
ARG = {"type": None, "value": None, "condition": CONDITION, "predecessor": ("name", "indexes", "group_by")}
NODE = {"name": None, "factor": None, "function": None, "loop": ("name", "factor"), "loop_args": [ARG],
        "args": [ARG], "condition": dict.fromkeys(CONDITION) | {"function": None, "args": [ARG]},
        "priority": None, "group_size": None, "use_workers": None}
GRAPH_FILE = {
    "initializations": [{"name": None, "factor": None, "args": [("type", "value")], "function": None}],
    "nodes": [NODE],
    "post_nodes": [NODE],
    "network_config": dict.fromkeys(("socket_type", "num_sockets", "packet_length", "frame_packets", "buffer_depth",
                                     "address", "start_port", "extract_packet_func", "id_function"))
    | {"index_function": {"function": None, "args": [ARG]}},
}


def normalised(value, keys=GRAPH_FILE):
    """`value` without nulls, ignored keys, and keys written at their default."""
    if isinstance(keys, list):
        return [normalised(item, keys[0]) for item in value]
    if keys is None:
        return value
    keys = dict.fromkeys(keys) if isinstance(keys, tuple) else keys
    record = {key: normalised(item, keys[key]) for key, item in value.items() if key in keys and item is not None}
    if record.get("factor") == 1:
        del record["factor"]
    if "predecessor" in record:
        record.pop("value", None)  # a read's value is never used
    return {key: item for key, item in record.items() if key not in ("initializations", "post_nodes") or item}


def graph_files():
    for path in sorted(EXAMPLES.rglob("*.json")):
        document = json.loads(path.read_text(encoding="utf-8"))
        if isinstance(document, dict) and "nodes" in document:
            yield pytest.param(path, id=str(path.relative_to(EXAMPLES)))


@pytest.mark.parametrize("path", graph_files())
def test_example_reads_back_as_written(path):
    with warnings.catch_warnings():
        # The examples show intended shapes; only keys arvex-core ignores may be remarked on.
        warnings.simplefilter("error", GraphWarning)
        warnings.filterwarnings("ignore", message=".*unknown key", category=GraphWarning)
        graph = Graph.from_json(path)

    written = json.loads(path.read_text(encoding="utf-8"))
    assert graph.to_dict() == normalised(written)
    assert Graph.from_json(graph.to_json()).to_dict() == graph.to_dict()
