import json
import os
import re
import subprocess
import warnings
from pathlib import Path

import pytest

from arvex.arguments import Arg, Indexes, Offsets, Predecessor, barrier, dep, index_text, instance_index, ref, res, \
    worker_count
from arvex.errors import GraphError, GraphWarning
from arvex.graph import NETWORK, Graph, Loop, NodeCondition
from arvex.literals import Literal, boolean, char, complex64, f32, f64, i32, none, string, u16, usize, vec

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture
def graph():
    """Inits of each kind a check looks at, and one source node of four instances."""
    g = Graph()
    g.init("gain", f32(0.5))
    g.init("n", usize(4))
    g.init("label", string("x"))
    g.node("src", "noop", factor=4)
    return g


def network_settings(**changes):
    return {"num_sockets": 2, "packet_length": 256, "frame_packets": 8, "address": "127.0.0.1",
            "start_port": 47000, "extract_packet_func": "packet_payload", "id_function": "frame_id_u64le",
            "index_function": "packet_index_u32le"} | changes


def test_pipeline_built_in_python_is_the_example_file():
    g = Graph()
    gain = g.init("gain", f32(0.5))
    src = g.node("src", "noop", factor=4)
    scale = g.node("scale", "noop", factor=4, args=[res(src, 0), ref(gain)])
    g.node("sum", "noop", args=[res(scale, range(4))])

    assert g.to_dict() == json.loads((EXAMPLES / "pipeline.json").read_text())


def every_feature_graph():
    """A graph using every key of the format that arvex-core can run without packets."""
    g = Graph()
    n = g.init("n", usize(8))
    g.init("unit", none(), factor=2)
    g.init("made", function="noop", args=[ref("$index"), n, string("tag")], factor="$workers")
    receive = g.node("receive", "noop", factor=n, priority="high", args=[instance_index(), worker_count()])
    equalise = g.node("equalise", "noop", factor="n", group_size=4, use_workers="0-0",
                      args=[barrier(receive, 0), ref("made"), none()])
    combine = g.node("combine", "noop", factor=2, priority="low",
                     args=[barrier(equalise, "0-7", group_by=4), dep(receive, "0-n")])
    g.node("decode", "noop", loop=Loop("frames", factor=2), loop_args=[u16(3)],
           args=[res(combine, "0,1"), f64(0.25), complex64(1.5 - 0.5j), vec("i32", [1, -2]), char("é"),
                 boolean(True)])
    g.post_node("flush", "noop", args=[res("decode", 0)])
    return g


def test_every_key_is_written_in_the_format_order_and_reads_back():
    g = every_feature_graph()
    g.node("gate", "noop", args=[res("decode", 0).when("Neq", i32(0))],
           condition=NodeCondition("Eq", boolean(True), "check", [res("combine", "0-1")]))
    g.network(**network_settings(buffer_depth=64, index_args=[u16(7)]))
    document = g.to_dict()

    assert list(document) == ["initializations", "nodes", "post_nodes", "network_config"]
    assert list(document["nodes"][3]) == ["name", "function", "loop", "loop_args", "args"]
    assert list(document["nodes"][1]) == ["name", "factor", "function", "args", "group_size", "use_workers"]
    assert list(document["nodes"][4]["args"][0]) == ["type", "condition", "predecessor"]
    assert list(document["nodes"][4]["condition"]) == ["operation", "value", "value_type", "function", "args"]
    assert list(document["network_config"])[3:6] == ["frame_packets", "buffer_depth", "address"]
    assert document["initializations"][1:] == [
        {"name": "unit", "factor": 2, "args": [{"type": "None", "value": ""}]},
        {"name": "made", "factor": "$workers", "args": [
            {"type": "$ref", "value": "$index"}, {"type": "$ref", "value": "n"}, {"type": "String", "value": "tag"}],
         "function": "noop"}]
    assert Graph.from_json(g.to_json()).to_dict() == document


def test_accessors_describe_the_graph():
    g = every_feature_graph()
    g.node("gate", "noop", condition=NodeCondition("Eq", boolean(True), "check"))
    source = g.network(**network_settings(frame_packets="n"))

    assert source.name == NETWORK and source.factor == "n"
    assert g.node_names == ("receive", "equalise", "combine", "decode", "gate")
    assert len(g) == 5 and [node.name for node in g.post_nodes] == ["flush"]
    assert [init.name for init in g.inits] == ["n", "unit", "made"]
    assert g.network_config.address == "127.0.0.1"
    assert g.kernel_names() == {"noop", "check", "packet_payload", "frame_id_u64le", "packet_index_u32le"}


@pytest.mark.parametrize("build, fragment", [
    (lambda g: g.node("a", "noop", args=[res("scr", 0)]), "node 'a': argument 1: unknown predecessor 'scr'; "
                                                           "did you mean 'src'?"),
    (lambda g: g.node("a", "noop", args=[res("b", 0)]), "unknown predecessor 'b'; nodes must be added after"),
    (lambda g: g.node("a", "noop", args=[dep("a", 0)]), "a node cannot read itself"),
    (lambda g: g.node("a", "noop", args=[res(NETWORK, 0)]), "only once Graph.network() has been called"),
    (lambda g: g.node("src", "noop"), "node name 'src' is already used"),
    (lambda g: g.init("gain", f32(1)), "init name 'gain' is already used"),
    (lambda g: g.node(NETWORK, "noop"), "node name '$network' is reserved"),
    (lambda g: g.init("$workers", usize(1)), "init name '$workers' is reserved"),
    (lambda g: (g.post_node("p", "noop"), g.node("p", "noop")), "node name 'p' is already used"),
    (lambda g: (g.post_node("p", "noop"), g.post_node("q", "noop", args=[res("p", 0)])),
     "post node 'p' cannot be read"),
    (lambda g: (g.post_node("p", "noop", args=[res("later", 0)]), g.to_dict()),
     "post node 'p': argument 1: unknown predecessor 'later'"),
    # Arguments.
    (lambda g: g.node("a", "noop", args=[Literal("u8", "300")]), "argument 1: invalid u8: '300'"),
    (lambda g: g.node("a", "noop", args=[Literal("i33", "1")]), "Unable to parse type 'i33' with value '1'"),
    (lambda g: g.node("a", "noop", args=[Literal("bool", "gain")]),
     "names init 'gain', which arvex-core replaces by its object number 2: invalid bool: '2'"),
    (lambda g: g.node("a", "noop", args=[i32(1), 5]), "argument 2: an argument is a typed literal"),
    (lambda g: g.node("a", "noop", args=[g.nodes[0]]), "read node 'src' with res(), dep() or barrier()"),
    (lambda g: g.node("a", "noop", args=[Arg("$res", "0")]), "an argument of type '$res' needs a predecessor"),
    (lambda g: g.node("a", "noop", args=[Arg("i32")]), "an argument of type 'i32' needs a value"),
    (lambda g: g.node("a", "noop", args=[Arg("i32", predecessor=Predecessor("src", "0"))]),
     "an argument of type 'i32' cannot read a node"),
    (lambda g: g.node("a", "noop", args=[ref("gian")]), "unknown init 'gian'; did you mean 'gain'?"),
    (lambda g: g.node("a", "noop", args=[Arg("$ref", "7")]), "object number 7 does not exist"),
    (lambda g: g.node("a", "noop", args=[res("src", "0-nn")]), "indexes '0-nn': unknown init 'nn'; "
                                                                "did you mean 'n'?"),
    (lambda g: g.node("a", "noop", args=[res("src", "label")]), "init 'label' holds the String 'x', "
                                                                 "not a non-negative integer"),
    (lambda g: g.node("a", "noop", args=[Arg("$res", predecessor=Predecessor("src", "1,,2"))]),
     "argument 1: indexes '1,,2': item 2 is empty"),
    (lambda g: g.node("a", "noop", args=[res("src", 0, group_by="gian")]), "group_by: unknown init 'gian'"),
    (lambda g: g.node("a", "noop", args=[res("src", "0-99999999999")]), "names more than 16777216 offsets"),
    (lambda g: g.node("a", "noop", args=[dep("src", "0-16777215"), dep("src", 0)]),
     "argument 2: reads 1 offsets; at most 16777216 are supported in all the graph's arguments, 0 are left"),
    # Counts.
    (lambda g: g.node("a", "noop", factor=3.0), "factor must be a non-negative integer, '$workers' or an init name; "
                                                "got float 3.0"),
    (lambda g: g.node("a", "noop", factor=-1), "factor must be a non-negative integer, got -1"),
    (lambda g: g.node("a", "noop", factor=True), "factor must be a non-negative integer"),
    (lambda g: g.node("a", "noop", factor="3"), "the str '3' would name an init; write the number without quotes"),
    (lambda g: g.node("a", "noop", factor="nn"), "factor: unknown init 'nn'; did you mean 'n'?"),
    (lambda g: g.node("a", "noop", factor="gain"), "init 'gain' holds the f32 '0.5', not a non-negative integer"),
    (lambda g: g.node("a", "noop", factor=0), "factor 0; a node needs at least one instance"),
    (lambda g: g.node("a", "noop", group_size=0), "group_size must be at least 1"),
    (lambda g: g.init("e", usize(1), factor=0), "an init holds at least one"),
    # Node settings.
    (lambda g: g.node("a", "noop", priority="HIGH"), "priority 'HIGH' is not one of 'high', 'low', 'normal'; "
                                                     "did you mean 'high'?"),
    (lambda g: g.node("a", "noop", priority="hgih"), "did you mean 'high'?"),
    (lambda g: g.node("a", "noop", use_workers="3-1"), "use_workers '3-1': Invalid range '3-1': "
                                                       "start 3 > end 1"),
    (lambda g: g.node("a", "noop", use_workers=0), "use_workers '0': Worker count must be > 0"),
    (lambda g: g.node("a", "noop", use_workers="1-2-3"), "Invalid range format: '1-2-3'"),
    (lambda g: g.node("a", "noop", use_workers="abc"), "Invalid use_workers format 'abc'"),
    (lambda g: g.node("a", "noop", condition=NodeCondition("Ge", i32(1), "check")),
     "condition operation 'Ge' is not one of Eq, Neq, Gt, Lt"),
    (lambda g: g.node("a", "noop", condition=NodeCondition("Eq", Literal("i32", "x"), "check")),
     "condition: invalid i32: 'x'"),
    # Inits.
    (lambda g: g.init("x", [f32(1), f32(2)]), "an init without function holds one literal"),
    (lambda g: g.init("x", 0.5), "expected a typed literal such as i32(3), got 0.5"),
    (lambda g: g.init("x", f32(1), function="noop"), "give either a value or a function"),
    (lambda g: g.init("x", function="noop", args=[Literal("bool", "yes")]), "argument 1: invalid bool: 'yes'"),
    # Network.
    (lambda g: g.network(**network_settings(socket_type="tcp")),
     "Unsupported socket type 'tcp'. Only 'udp' is currently supported."),
    (lambda g: g.network(**network_settings(address="n")), "Network address must be a String type"),
    (lambda g: g.network(**network_settings(frame_packets=0)), "frame_packets must be at least 1"),
    (lambda g: g.network(**network_settings(start_port=65535)), "go past 65535"),
    (lambda g: g.network(**network_settings(index_args=[res("src", 0)])), "cannot read node 'src'"),
    (lambda g: (g.network(**network_settings()), g.network(**network_settings())), "already has a network"),
    # Reads that arvex-core refuses before running a frame.
    (lambda g: g.node("c", "noop", factor=2, args=[barrier("src", "0-7", group_by=4)]),
     "node 'c' waits for instances 0 to 7 of node 'src', which has 4 instances"),
    (lambda g: g.node("c", "noop", factor=2, args=[dep("src", "3-4")]), "waits for instances 3 to 4"),
    (lambda g: g.node("e", "noop", factor=8, group_size=4, args=[res("src", 1)]),
     "node 'e' instance 7 reads instance 5 of node 'src', which has 4 instances"),
])
def test_faults_are_refused_by_the_call_that_makes_them(graph, build, fragment):
    with pytest.raises(GraphError, match=re.escape(fragment)):
        build(graph)


def test_a_refused_call_leaves_the_graph_as_it_was(graph):
    with pytest.raises(GraphError):
        graph.post_node("p", "noop", args=[res("later", 0), Literal("u8", "300")])
    with pytest.raises(GraphError):
        graph.node("a", "noop", args=[dep("src", "0-16777215"), Literal("u8", "300")])

    assert graph.node("a", "noop", args=[dep("src", "0-16777215")]).name == "a"
    assert [node["name"] for node in graph.to_dict()["nodes"]] == ["src", "a"]


def test_post_nodes_may_read_nodes_added_after_them(graph):
    graph.post_node("flush", "noop", args=[res("last", 0)])
    graph.node("last", "noop")
    assert graph.to_dict()["post_nodes"][0]["args"][0]["predecessor"]["name"] == "last"


@pytest.mark.parametrize("indexes, fragment", [
    ("0-", "indexes '0-': the range end is empty"),
    ("a--3", "a range has one '-' between its start and its end"),
    ("1,,2", "indexes '1,,2': item 2 is empty"),
    ("0,x", "item 'x' is not an integer"),
    ("-1", "the range start is empty (a lone negative offset cannot be written"),
    (" 0-3", "the range start ' 0' has blanks around it"),
    ("", "no offset given"),
    (-1, "offset -1 cannot be written alone"),
    ([], "name no instance"),
    (1.5, "indexes must be a str, an int, a range or list of ints"),
    (True, "indexes hold integers"),
])
def test_malformed_indexes_are_refused(indexes, fragment):
    with pytest.raises(GraphError, match=re.escape(fragment)):
        res("src", indexes)


@pytest.mark.parametrize("indexes, text", [
    (3, "3"),
    (range(4), "0-3"),
    (range(2, 3), "2"),
    ([0, 2, 5], "0,2,5"),
    (range(-1, 2), "-1,0,1"),
    (range(0, 8, 2), "0,2,4,6"),
    ("n-antennas", "n-antennas"),
])
def test_indexes_are_written_as_text(indexes, text):
    assert index_text(indexes) == text


@pytest.mark.parametrize("text, offsets", [
    ("1-3", Offsets(3, 1, 3)),
    ("1-n", Offsets(2, 1, 2)),  # a range end named by an init is excluded
    ("n-5", Offsets(3, 3, 5)),
    ("0, 2 ,5", Offsets(3, 0, 5)),
    ("-2,7", Offsets(2, -2, 7)),
    ("5-2", Offsets(0, 5, 2)),
    ("n", Offsets(1, 3, 3)),
])
def test_indexes_stand_for_offsets(text, offsets):
    assert Indexes.parse(text).offsets({"n": 3}.get) == offsets


@pytest.mark.parametrize("build, fragment", [
    (lambda g: g.node("a", "noop", factor=8, args=[res("src", 0)]),
     "node 'a' (factor 8) reads node 'src' (factor 4) at offset 0: instance 4 wraps around to instance 0"),
    (lambda g: g.node("a", "noop", factor=4, args=[res("src", 1)]),
     "at offset 1: instance 3 wraps around to instance 0"),
    (lambda g: g.node("a", "noop", factor=4, args=[res("src", [-1, 0])]),
     "at offset -1: instance 0 wraps around to instance 3"),
    (lambda g: g.node("a", "noop", args=[res("src", "0-4")]), "at offset 4: instance 0 wraps around to instance 0"),
    (lambda g: g.node("a", "noop", factor=g.init("eight", usize(8)), args=[res("src", 0)]), "(factor 8) reads"),
    (lambda g: g.node("a", "noop", args=[res("src", "0-$workers")]), "arvex-core reads as 1 there"),
    (lambda g: g.node("a", "noop", args=[string("label")]),
     "the String value 'label' names init 'label'; arvex-core passes its object number 4 instead"),
    (lambda g: g.node("a", "noop", args=[Literal("usize", "$index")]), "names the variable '$index'"),
    (lambda g: g.init("m", function="noop", args=[string("n")]), "the function receives that init's value"),
])
def test_likely_mistakes_are_warned_about(graph, build, fragment):
    with pytest.warns(GraphWarning, match=re.escape(fragment)):
        build(graph)


@pytest.mark.parametrize("build", [
    lambda g: g.node("gather", "noop", args=[res("src", "0-3")]),
    lambda g: g.node("same", "noop", factor=4, args=[res("src", 0)]),
    lambda g: g.node("pair", "noop", factor=2, args=[res("src", "0-2")]),
    lambda g: g.node("gather_each", "noop", factor=6, args=[res("src", "0-3")]),
    lambda g: g.node("broadcast", "noop", factor=4, args=[res(g.node("one", "noop"), 0)]),
    lambda g: g.node("per_worker", "noop", factor="$workers", args=[res("src", 0)]),
    lambda g: g.node("grouped", "noop", factor=8, group_size=4, args=[barrier(g.node("r", "noop", factor=8), 0)]),
    lambda g: g.node("windows", "noop", factor=2, args=[barrier(g.node("r", "noop", factor=8), "0-7", group_by=4)]),
    lambda g: g.node("group_reads", "noop", factor=2, group_size=1, args=[res(g.node("r", "noop", factor=8), 0,
                                                                               group_by=4)]),
    lambda g: g.node("waits", "noop", factor=8, args=[dep("src", 0)]),
    lambda g: g.post_node("flush", "noop", factor=8, args=[res("src", 3)]),
    lambda g: g.init("m", function="noop", args=[ref("n"), Literal("usize", "$index")]),
])
def test_intended_shapes_raise_no_warning(graph, build):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        build(graph)


@pytest.mark.parametrize("document, fragment", [
    ({"initializations": []}, "top level: missing field `nodes`"),
    ('{"nodes": [], "nodes": []}', "top level: duplicate field `nodes`"),
    ({"nodes": [["a", 1, "noop"]]}, "nodes[0]: write the node as a JSON object; the array form is not supported"),
    ({"nodes": [{"name": "a", "function": "noop"}]}, "node 'a': missing field `args`"),
    ({"nodes": [{"name": "a", "function": "noop", "args": [], "factor": 3.0}]},
     "node 'a': invalid type for `factor`: number 3.0, expected a non-negative integer or a name"),
    ({"nodes": [{"name": "a", "function": "noop", "args": [], "factor": -1}]}, "invalid type for `factor`"),
    ({"nodes": [{"name": "a", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "b",
                                                                                           "indexes": "0"}}]},
                {"name": "b", "function": "noop", "args": []}]},
     "node 'a': argument 1: predecessor 'b' is listed later; a node must come after the nodes it reads"),
    ({"nodes": [{"name": "a", "function": "noop", "args": [], "condition": {
        "operation": "Eq", "value": "1", "value_type": "i32", "function": "f"}}]},
     "node 'a': condition: missing field `args`"),
    ({"initializations": [{"name": "i", "args": []}], "nodes": []},
     "init 'i' has neither a function nor an argument"),
    ('{"nodes": [{"name": "a", "function": "noop", "args": [], "factor": NaN}]}', "NaN is not a JSON number"),
    ('{"nodes": [', "not JSON: Expecting value at line 1 column 12"),
])
def test_bad_files_are_refused_with_where_the_fault_is(document, fragment):
    with pytest.raises(GraphError, match=re.escape(fragment)):
        Graph.from_json(document)


def test_a_bad_file_is_named_with_its_node(tmp_path):
    path = tmp_path / "bad.json"
    document = json.loads((EXAMPLES / "pipeline.json").read_text())
    document["nodes"][1]["args"][1]["value"] = "gian"
    path.write_text(json.dumps(document))

    with pytest.raises(GraphError, match=re.escape(f"{path}: node 'scale': argument 2: unknown init 'gian'; "
                                                   f"did you mean 'gain'?")):
        Graph.from_json(path)
    with pytest.raises(GraphError, match="Cannot open graph file"):
        Graph.from_json(tmp_path / "missing.json")


def test_unknown_keys_are_ignored_with_a_warning_and_null_means_absent():
    document = {"nodes": [{"name": "a", "function": "noop", "args": [], "comment": "x", "priority": None,
                           "factor": None}],
                "post_nodes": None, "network_config": None}
    with pytest.warns(GraphWarning, match=re.escape("node 'a': unknown key `comment` ignored")):
        g = Graph.from_json(document)
    assert g.to_dict() == {"nodes": [{"name": "a", "function": "noop", "args": []}]}


def test_to_json_writes_the_file_it_returns(tmp_path):
    g = every_feature_graph()
    path = tmp_path / "graph.json"
    assert g.to_json(path) == path.read_text(encoding="utf-8")
    assert json.loads(path.read_text(encoding="utf-8")) == g.to_dict()


@pytest.mark.skipif(not os.environ.get("ARVEX_CORE"), reason="ARVEX_CORE names no arvex-core to load the graph")
def test_arvex_core_runs_a_graph_built_in_python(tmp_path):
    path = tmp_path / "graph.json"
    every_feature_graph().to_json(path)
    command = [os.environ["ARVEX_CORE"], "--json", str(path), "--dylib", "", "--workers", "1", "--system-threads",
               "1", "--core-offset", "0", "--max-frames", "1", "--output", str(tmp_path / "log")]
    finished = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert finished.returncode == 0, finished.stderr
