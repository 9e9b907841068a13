"""Build a task graph in Python and write it as the JSON graph file arvex-core loads.

    g = Graph()
    gain = g.init("gain", f32(0.5))
    src = g.node("src", "noop", factor=4)
    scale = g.node("scale", "noop", factor=4, args=[res(src, 0), ref(gain)])
    g.node("sum", "noop", args=[res(scale, "0-3")])
    g.to_json("pipeline.json")

Every call refuses, with a GraphError, what arvex-core would refuse when loading the file, and
the few things it would accept silently that are almost surely typos (a priority "hihg").
Things the format allows but that are usually mistakes raise a GraphWarning. `Graph.from_json`
reads a graph file through the same calls.
"""

from __future__ import annotations

import difflib
import json
import operator
import os
import sys
import warnings
from collections.abc import Iterable, Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .arguments import EDGE_TYPES, Arg, Indexes, Offsets, Predecessor, arg, check_group_by, check_operation
from .errors import GraphError, GraphWarning
from .literals import Literal, is_integer_text, literal_error, trim

__all__ = ["Graph", "Node", "Init", "Loop", "NodeCondition", "NetworkConfig", "NETWORK", "PRIORITIES"]

NETWORK = "$network"
"""The name of the node whose instances are the packets of a frame, once the graph has a network."""

PRIORITIES = ("high", "low", "normal")

Factor = int | str
"""A count: a non-negative integer, "$workers", or the name of an init object holding a number."""

# Node ids are 16-bit; ranges expand into one offset each and init objects into one value each,
# so arvex-core caps both for a whole file.
_MAX_NODES = 1 << 16
_MAX_OFFSETS = 1 << 24
_MAX_INIT_VALUES = 1 << 24
_MAX_USIZE = 2**64 - 1
_MAX_PORT = 65535

# Init values that can serve as a count (negative ones excepted); isize cannot.
_NUMBER_TYPES = ("i8", "i16", "i32", "i64", "i128", "u8", "u16", "u32", "u64", "u128", "usize")
# Types whose value text arvex-core ignores, so the argument may be written without one.
_VALUELESS_TYPES = ("$factor", "$worker", "None", "Init")
# Variables every graph has: the instance index and the worker count.
_BUILT_IN_VARIABLES = ("$index", "$workers")

# Which nodes an argument may read: those added before its node, any node (post nodes), or none
# (the network's index function, which arvex-core reads before every node).
_EARLIER, _ANY, _NONE = "earlier", "any", "none"

# Modules whose frames a warning skips, to point at the caller: this one and the file reader.
_OWN_MODULES = (__name__, f"{__package__}.graph_file")


@dataclass(frozen=True)
class Loop:
    """The loop description of a node, kept with the node for its kernel."""

    name: str
    factor: Factor = 1

    def to_dict(self) -> dict[str, Any]:
        return {"name": self.name} | ({} if self.factor == 1 else {"factor": self.factor})


@dataclass(frozen=True)
class NodeCondition:
    """A node runs only when `function(*args)` compared with `value` by `operation` holds."""

    operation: str
    value: Literal
    function: str
    args: tuple[Arg, ...] = ()

    def __post_init__(self) -> None:
        object.__setattr__(self, "args", tuple(self.args))

    def to_dict(self) -> dict[str, Any]:
        return {"operation": self.operation, "value": self.value.text or "", "value_type": self.value.type_name,
                "function": self.function, "args": [a.to_dict() for a in self.args]}


@dataclass(frozen=True)
class Init:
    """An init object: `factor` copies of `value`, or `factor` results of `function(*args)`.

    Arguments refer to it with ref(); its name may also stand for the number it holds in
    factors, group sizes and "indexes".
    """

    name: str
    factor: Factor = 1
    value: Literal | None = None
    function: str | None = None
    args: tuple[Literal, ...] = ()

    def to_dict(self) -> dict[str, Any]:
        written: dict[str, Any] = {"name": self.name}
        if self.factor != 1:
            written["factor"] = self.factor
        held = self.args if self.value is None else (self.value,)
        written["args"] = [{"type": a.type_name, "value": a.text or ""} for a in held]
        if self.function is not None:
            written["function"] = self.function
        return written


@dataclass(frozen=True)
class Node:
    """A node of the graph, as its graph file entry. `function` is the kernel's registry name."""

    name: str
    function: str
    factor: Factor = 1
    args: tuple[Arg, ...] = ()
    loop: Loop | None = None
    loop_args: tuple[Arg, ...] | None = None
    condition: NodeCondition | None = None
    priority: str | None = None
    group_size: Factor | None = None
    use_workers: str | None = None

    def to_dict(self) -> dict[str, Any]:
        written: dict[str, Any] = {"name": self.name}
        if self.factor != 1:
            written["factor"] = self.factor
        written["function"] = self.function
        if self.loop is not None:
            written["loop"] = self.loop.to_dict()
        if self.loop_args is not None:
            written["loop_args"] = [a.to_dict() for a in self.loop_args]
        written["args"] = [a.to_dict() for a in self.args]
        optional = {"condition": self.condition and self.condition.to_dict(), "priority": self.priority,
                    "group_size": self.group_size, "use_workers": self.use_workers}
        return written | {key: value for key, value in optional.items() if value is not None}


@dataclass(frozen=True)
class NetworkConfig:
    """The UDP source of the frames: `frame_packets` packets on `num_sockets` ports from `start_port`."""

    socket_type: str
    num_sockets: Factor
    packet_length: Factor
    frame_packets: Factor
    address: str
    start_port: Factor
    extract_packet_func: str
    id_function: str
    index_function: str
    index_args: tuple[Arg, ...] = ()
    buffer_depth: int | None = None

    def to_dict(self) -> dict[str, Any]:
        written: dict[str, Any] = {"socket_type": self.socket_type, "num_sockets": self.num_sockets,
                                   "packet_length": self.packet_length, "frame_packets": self.frame_packets}
        if self.buffer_depth is not None:
            written["buffer_depth"] = self.buffer_depth
        return written | {
            "address": self.address, "start_port": self.start_port, "extract_packet_func": self.extract_packet_func,
            "id_function": self.id_function,
            "index_function": {"function": self.index_function, "args": [a.to_dict() for a in self.index_args]}}


class Graph:
    """A task graph, checked call by call as it is built; `to_json` writes its graph file.

    Nodes must be added after the nodes they read. Post nodes run once after the last frame and
    may read any node, including nodes added after them.
    """

    def __init__(self) -> None:
        self._inits: dict[str, Init] = {}
        self._nodes: dict[str, Node] = {}
        self._post_nodes: dict[str, Node] = {}
        self._network: NetworkConfig | None = None
        self._network_node: Node | None = None
        # Reads by post nodes of nodes not added yet: (post node, predecessor name).
        self._pending_reads: list[tuple[str, str]] = []
        self._offsets_left = _MAX_OFFSETS
        self._init_values_left = _MAX_INIT_VALUES
        # While a file is read: the names of the nodes it lists, for the message on a read of
        # a node listed further down.
        self._listed: frozenset[str] = frozenset()

    # -- building -------------------------------------------------------------------------

    def init(self, name: str, value: Literal | None = None, *, function: str | None = None,
             args: Iterable[Any] | None = None, factor: Any = None) -> Init:
        """Adds an init object: `factor` copies of the literal `value`, or `factor` results of
        the init function `function` called with `args` (literals, or inits by handle or ref())."""
        with self._all_or_nothing():
            return self._add_init(name, value, function, args, factor)

    def _add_init(self, name: str, value: Any, function: Any, args: Any, factor: Any) -> Init:
        _check_new_name(name, "init", _BUILT_IN_VARIABLES, self._inits)
        where = f"init '{name}'"
        written_factor = 1 if factor is None else self._factor(factor, f"{where}: factor")
        count = self._factor_value(written_factor)
        if count == 0:
            raise GraphError(f"{where}: factor 0 holds no value; an init holds at least one")
        if count is not None:
            if count > self._init_values_left:
                raise GraphError(f"{where} asks for {count} values; at most {_MAX_INIT_VALUES} are supported in "
                                 f"all initializations, {self._init_values_left} are left")
            self._init_values_left -= count
        if function is None:
            if args is not None:
                raise GraphError(f"{where}: args are the arguments of an init function; give function= as well")
            init = Init(name, written_factor, value=self._init_value(value, where))
        else:
            if value is not None:
                raise GraphError(f"{where}: give either a value or a function, not both")
            init = Init(name, written_factor, function=_name(function, f"{where}: function"),
                        args=tuple(self._init_arg(a, f"{where}: argument {k}") for k, a in enumerate(args or (), 1)))
        self._inits[name] = init
        return init

    def node(self, name: str, function: str, *, factor: Any = 1, args: Iterable[Any] = (), priority: str | None = None,
             use_workers: Any = None, condition: NodeCondition | None = None, group_size: Any = None,
             loop: Loop | str | None = None, loop_args: Iterable[Any] | None = None) -> Node:
        """Adds a node running the kernel `function` in `factor` instances per frame.

        args: literals, init handles, and res()/dep()/barrier()/ref() arguments. priority: "high",
        "low" or "normal". use_workers: a worker count or a range such as "0-7". group_size:
        splits the instances into barrier groups of that size.
        """
        if len(self._nodes) + (self._network is not None) >= _MAX_NODES:
            raise GraphError(f"node '{name}': a graph holds at most {_MAX_NODES} nodes")
        with self._all_or_nothing():
            node = self._build_node(name, "node", function, factor, args, priority, use_workers, condition,
                                    group_size, loop, loop_args)
            self._check_reads(node)
        self._nodes[name] = node
        return node

    def post_node(self, name: str, function: str, *, factor: Any = 1, args: Iterable[Any] = (),
                  priority: str | None = None, use_workers: Any = None, condition: NodeCondition | None = None,
                  group_size: Any = None, loop: Loop | str | None = None,
                  loop_args: Iterable[Any] | None = None) -> Node:
        """Adds a node run once after the last frame; it may read any node of the graph."""
        if len(self._post_nodes) >= _MAX_NODES:
            raise GraphError(f"post node '{name}': a graph holds at most {_MAX_NODES} post nodes")
        with self._all_or_nothing():
            node = self._build_node(name, "post node", function, factor, args, priority, use_workers, condition,
                                    group_size, loop, loop_args)
        self._post_nodes[name] = node
        return node

    def network(self, *, num_sockets: Any, packet_length: Any, frame_packets: Any, address: Any, start_port: Any,
                extract_packet_func: str, id_function: str, index_function: str, index_args: Iterable[Any] = (),
                buffer_depth: int | None = None, socket_type: str = "udp") -> Node:
        """Feeds the frames from UDP packets; returns the source node "$network" that nodes read.

        address: the bind address, or an init holding it as a String. The three functions
        extract a packet's payload, its frame id and its index within the frame.
        """
        where = "network"
        if self._network is not None:
            raise GraphError(f"{where}: the graph already has a network")
        if len(self._nodes) >= _MAX_NODES:
            raise GraphError(f"{where}: a graph holds at most {_MAX_NODES} nodes, the network source included")
        if not isinstance(socket_type, str) or socket_type.lower() != "udp":
            shown = socket_type.lower() if isinstance(socket_type, str) else socket_type
            raise GraphError(f"{where}: Unsupported socket type '{shown}'. Only 'udp' is currently supported.")
        counts = {key: self._factor(value, f"{where}: {key}") for key, value in (
            ("num_sockets", num_sockets), ("packet_length", packet_length), ("frame_packets", frame_packets),
            ("start_port", start_port))}
        for key in ("num_sockets", "frame_packets"):
            if self._factor_value(counts[key]) == 0:
                raise GraphError(f"{where}: {key} must be at least 1")
        first_port, sockets = self._factor_value(counts["start_port"]), self._factor_value(counts["num_sockets"])
        if first_port is not None and first_port + (sockets or 1) - 1 > _MAX_PORT:
            raise GraphError(f"{where}: ports {first_port} and on ({sockets or 1} sockets) go past {_MAX_PORT}")
        if buffer_depth is not None and not _is_usize(buffer_depth):
            raise GraphError(f"{where}: buffer_depth must be a non-negative integer, got {buffer_depth!r}")
        with self._all_or_nothing():
            config = NetworkConfig(
                socket_type, counts["num_sockets"], counts["packet_length"], counts["frame_packets"],
                self._address(address, where), counts["start_port"],
                _name(extract_packet_func, f"{where}: extract_packet_func"),
                _name(id_function, f"{where}: id_function"), _name(index_function, f"{where}: index_function"),
                self._arguments(index_args, where, "index argument", _NONE, NETWORK), buffer_depth)
        self._network = config
        self._network_node = Node(NETWORK, "", factor=config.frame_packets)
        return self._network_node

    # -- output ---------------------------------------------------------------------------

    def to_dict(self) -> dict[str, Any]:
        """The graph file as plain dicts and lists, keys in the file's order, absent keys left out."""
        for where, name in self._pending_reads:
            if self._source(name) is None:
                raise self._unknown_predecessor(name, where, "")
        document: dict[str, Any] = {}
        if self._inits:
            document["initializations"] = [init.to_dict() for init in self._inits.values()]
        document["nodes"] = [node.to_dict() for node in self._nodes.values()]
        if self._post_nodes:
            document["post_nodes"] = [node.to_dict() for node in self._post_nodes.values()]
        if self._network is not None:
            document["network_config"] = self._network.to_dict()
        return document

    def to_json(self, path: str | os.PathLike[str] | None = None, indent: int = 2) -> str:
        """The graph file's text; also written to `path` when one is given."""
        text = json.dumps(self.to_dict(), indent=indent, ensure_ascii=False) + "\n"
        if path is not None:
            Path(path).write_text(text, encoding="utf-8")
        return text

    @classmethod
    def from_json(cls, source: str | os.PathLike[str] | Mapping[str, Any]) -> Graph:
        """Reads a graph file (a path, JSON text, or the parsed document) through the same checks."""
        from .graph_file import read_graph  # graph_file imports this module
        return read_graph(source)

    def run(self, **options: Any):
        """Runs the graph with arvex-core: `arvex.run(self, **options)` (the report's
        suggestions name its switches, e.g. coalesce_barriers=True)."""
        from .runner import run  # the runner reads graphs through to_json only
        return run(self, **options)

    # -- reading back ---------------------------------------------------------------------

    @property
    def nodes(self) -> tuple[Node, ...]:
        """The nodes in file order, without the network source."""
        return tuple(self._nodes.values())

    @property
    def post_nodes(self) -> tuple[Node, ...]:
        return tuple(self._post_nodes.values())

    @property
    def inits(self) -> tuple[Init, ...]:
        return tuple(self._inits.values())

    @property
    def network_config(self) -> NetworkConfig | None:
        return self._network

    @property
    def node_names(self) -> tuple[str, ...]:
        """The names of the nodes (not the post nodes, not the network source), in file order."""
        return tuple(self._nodes)

    def kernel_names(self) -> set[str]:
        """Every function name the graph asks arvex-core for: kernels, conditions, inits, network."""
        names = {init.function for init in self._inits.values() if init.function is not None}
        for node in (*self._nodes.values(), *self._post_nodes.values()):
            names.add(node.function)
            if node.condition is not None:
                names.add(node.condition.function)
        if self._network is not None:
            names |= {self._network.extract_packet_func, self._network.id_function, self._network.index_function}
        return names

    def __len__(self) -> int:
        return len(self._nodes)

    def __repr__(self) -> str:
        return (f"Graph({len(self._inits)} inits, {len(self._nodes)} nodes, {len(self._post_nodes)} post nodes"
                f"{', network' if self._network else ''})")

    # -- checks ---------------------------------------------------------------------------

    @contextmanager
    def _all_or_nothing(self) -> Iterator[None]:
        """Undoes the bookkeeping of a call that fails, so that the graph stays as it was."""
        saved = self._offsets_left, self._init_values_left, len(self._pending_reads)
        try:
            yield
        except BaseException:
            self._offsets_left, self._init_values_left = saved[:2]
            del self._pending_reads[saved[2]:]
            raise

    def _build_node(self, name: str, kind: str, function: Any, factor: Any, args: Iterable[Any], priority: Any,
                    use_workers: Any, condition: Any, group_size: Any, loop: Any, loop_args: Any) -> Node:
        _check_new_name(name, "node", (NETWORK,), self._nodes, self._post_nodes)
        where = f"{kind} '{name}'"
        reads = _EARLIER if kind == "node" else _ANY
        written_factor = self._factor(factor, f"{where}: factor")
        if reads == _EARLIER and self._factor_value(written_factor) == 0:
            raise GraphError(f"{where}: factor 0; a node needs at least one instance")
        if isinstance(args, (str, bytes)) or not isinstance(args, Iterable):
            raise GraphError(f"{where}: args must be a list of arguments, got {args!r}")
        node = Node(
            name, _name(function, f"{where}: function"), written_factor,
            args=self._arguments(args, where, "argument", reads, name),
            loop=self._loop(loop, where),
            loop_args=None if loop_args is None else self._arguments(loop_args, where, "loop argument", reads, name),
            condition=self._node_condition(condition, where, reads, name),
            priority=_priority(priority, where),
            group_size=None if group_size is None else self._positive(group_size, f"{where}: group_size"),
            use_workers=_use_workers(use_workers, where))
        return node

    def _arguments(self, values: Iterable[Any], where: str, what: str, reads: str, owner: str) -> tuple[Arg, ...]:
        if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
            raise GraphError(f"{where}: {what}s must be a list, got {values!r}")
        return tuple(self._argument(value, f"{where}: {what} {k}", reads, owner) for k, value in enumerate(values, 1))

    def _argument(self, value: Any, where: str, reads: str, owner: str) -> Arg:
        """`value` as a checked Arg of node `owner`, reading nodes as `reads` allows."""
        if isinstance(value, Init):
            value = Arg("$ref", self._own_init(value, where))
        elif isinstance(value, Node):
            raise GraphError(f"{where}: read node '{value.name}' with res(), dep() or barrier()")
        try:
            checked = arg(value)
        except GraphError as error:
            raise GraphError(f"{where}: {error}") from None
        if checked.condition is not None:
            _in_context(check_operation, where, checked.condition.operation)
            self._check_literal(checked.condition.value, f"{where}: condition")
        kind, text = checked.type_name, checked.value
        if checked.predecessor is not None:
            if kind not in EDGE_TYPES:
                raise GraphError(f"{where}: an argument of type '{kind}' cannot read a node; "
                                 f"use res(), dep() or barrier()")
            self._check_predecessor(checked.predecessor, where, reads, owner)
            return Arg(kind, condition=checked.condition, predecessor=checked.predecessor)
        if kind in EDGE_TYPES:
            raise GraphError(f"{where}: an argument of type '{kind}' needs a predecessor; "
                             f"use res(), dep() or barrier()")
        if text is None:
            if kind not in _VALUELESS_TYPES:
                raise GraphError(f"{where}: an argument of type '{kind}' needs a value")
            return checked
        if kind == "$ref":
            self._check_ref(text, where)
            return checked
        number = self._object_number(text)
        if number is None:
            self._check_literal(Literal(kind, text), where)
        elif (error := literal_error(kind, str(number))) is not None:
            raise GraphError(f"{where}: the {kind} value '{text}' names {_variable_kind(text)}, which arvex-core "
                             f"replaces by its object number {number}: {error}")
        else:
            _warn(f"{where}: the {kind} value '{text}' names {_variable_kind(text)}; arvex-core passes its object "
                  f"number {number} instead (ref('{text}') passes the value)")
        return checked

    def _check_predecessor(self, predecessor: Predecessor, where: str, reads: str, owner: str) -> None:
        name = predecessor.node
        if not isinstance(name, str):
            raise GraphError(f"{where}: the predecessor must be a node name, got {name!r}")
        if name == owner:
            raise GraphError(f"{where}: a node cannot read itself")
        if reads == _NONE:
            raise GraphError(f"{where}: cannot read node '{name}'; arvex-core reads these arguments before any node")
        if name in self._post_nodes:
            raise GraphError(f"{where}: post node '{name}' cannot be read; only nodes can")
        if self._source(name) is None:
            if reads == _EARLIER:
                raise self._unknown_predecessor(name, where, "; nodes must be added after the nodes they read")
            self._pending_reads.append((where, name))
        parsed = _in_context(Indexes.parse, where, predecessor.indexes)
        for variable in parsed.names:
            self._variable(variable, f"{where}: indexes '{parsed.text}'")
            if variable == "$workers":
                _warn(f"{where}: indexes '{parsed.text}' use '$workers', which arvex-core reads as 1 there, "
                      f"not as the worker count")
        offsets = self._offsets(parsed)
        if offsets is not None:
            if parsed.is_range and offsets.count > _MAX_OFFSETS:
                raise GraphError(f"{where}: range '{parsed.text}' names more than {_MAX_OFFSETS} offsets")
            if offsets.count > self._offsets_left:
                raise GraphError(f"{where}: reads {offsets.count} offsets; at most {_MAX_OFFSETS} are supported in "
                                 f"all the graph's arguments, {self._offsets_left} are left")
            self._offsets_left -= offsets.count
        if predecessor.group_by is not None:
            self._positive(_in_context(check_group_by, where, predecessor.group_by), f"{where}: group_by")

    def _check_literal(self, value: Any, where: str) -> None:
        if not isinstance(value, Literal):
            raise GraphError(f"{where}: expected a typed literal such as i32(3), got {value!r}")
        error = literal_error(value.type_name, value.text or "")
        if error is not None:
            raise GraphError(f"{where}: {error}")

    def _init_value(self, value: Any, where: str) -> Literal:
        if isinstance(value, (list, tuple)):
            raise GraphError(f"{where}: an init without function holds one literal (factor repeats it), "
                             f"not {len(value)}")
        if value is None:
            raise GraphError(f"{where}: give a value, or a function to compute it")
        self._check_literal(value, where)
        return value

    def _init_arg(self, value: Any, where: str) -> Literal:
        """One argument of an init function: a literal, or an earlier init, which passes its first value."""
        if isinstance(value, Init):
            return Literal("$ref", self._own_init(value, where))
        if isinstance(value, Arg) and value.predecessor is None and value.condition is None:
            value = Literal(value.type_name, value.value)
        if not isinstance(value, Literal):
            raise GraphError(f"{where}: an init function takes literals and inits, got {value!r}")
        text = value.text or ""
        if text in _BUILT_IN_VARIABLES:
            return value
        if text in self._inits:
            if value.type_name != "$ref":
                _warn(f"{where}: the {value.type_name} value '{text}' names an init, so the function receives "
                      f"that init's value instead")
            return value
        if value.type_name == "$ref":
            self._check_ref(text, where)
        self._check_literal(value, where)
        return value

    def _node_condition(self, condition: Any, where: str, reads: str, owner: str) -> NodeCondition | None:
        if condition is None:
            return None
        if not isinstance(condition, NodeCondition):
            raise GraphError(f"{where}: condition must be a NodeCondition, got {condition!r}")
        _in_context(check_operation, f"{where}: condition", condition.operation)
        self._check_literal(condition.value, f"{where}: condition")
        return NodeCondition(condition.operation, condition.value,
                             _name(condition.function, f"{where}: condition function"),
                             self._arguments(condition.args, where, "condition argument", reads, owner))

    def _loop(self, loop: Any, where: str) -> Loop | None:
        if loop is None:
            return None
        if isinstance(loop, str):
            loop = Loop(loop)
        if not isinstance(loop, Loop):
            raise GraphError(f"{where}: loop must be a Loop or a name, got {loop!r}")
        return Loop(_name(loop.name, f"{where}: loop name"), self._factor(loop.factor, f"{where}: loop factor"))

    def _address(self, address: Any, where: str) -> str:
        if isinstance(address, Init):
            address = self._own_init(address, where)
        if not isinstance(address, str) or not address:
            raise GraphError(f"{where}: address must be a str or an init, got {address!r}")
        init = self._inits.get(address)
        if init is not None and init.value is not None and init.value.type_name != "String":
            raise GraphError(f"{where}: Network address must be a String type in init_objects; init '{address}' "
                             f"holds a {init.value.type_name}")
        return address

    # -- names and numbers ----------------------------------------------------------------

    def _source(self, name: str) -> Node | None:
        """The node `name` reads: an added node, or the network source."""
        return self._network_node if name == NETWORK else self._nodes.get(name)

    def _unknown_predecessor(self, name: str, where: str, otherwise: str) -> GraphError:
        if name in self._listed:
            return GraphError(f"{where}: predecessor '{name}' is listed later; a node must come after the nodes "
                              f"it reads")
        if name == NETWORK:
            return GraphError(f"{where}: '{NETWORK}' is there only once Graph.network() has been called")
        known = [*self._nodes, *([NETWORK] if self._network is not None else [])]
        return GraphError(f"{where}: unknown predecessor '{name}'"
                          + _suggestion(name, known, otherwise))

    def _unknown_init(self, name: str, where: str) -> GraphError:
        return GraphError(f"{where}: unknown init '{name}'"
                          + _suggestion(name, [*self._inits, *_BUILT_IN_VARIABLES], ""))

    def _check_ref(self, text: str, where: str) -> None:
        """A "$ref" value: a variable name, or an object number written out."""
        if text in self._inits or text in _BUILT_IN_VARIABLES:
            return
        if not is_integer_text(text):
            raise self._unknown_init(text, where)
        objects = len(_BUILT_IN_VARIABLES) + len(self._inits)
        if literal_error("$ref", text) is None and int(text) >= objects:
            raise GraphError(f"{where}: object number {text} does not exist; the graph has {objects} objects")

    def _own_init(self, init: Init, where: str) -> str:
        if self._inits.get(init.name) is not init:
            raise GraphError(f"{where}: init '{init.name}' belongs to another graph")
        return init.name

    def _variable(self, name: str, where: str) -> int | None:
        """The number the variable `name` holds as "indexes" read it; None when only known at load."""
        if name == "$index":
            return 0
        if name == "$workers":
            return 1  # its object holds 1; only factors read "$workers" as the worker count
        init = self._inits.get(name)
        if init is None:
            raise self._unknown_init(name, where)
        if init.value is None:
            return None
        held = init.value
        if held.type_name in _NUMBER_TYPES and int(held.text or "") >= 0:
            return int(held.text or "")
        raise GraphError(f"{where}: init '{name}' holds the {held.type_name} {held.text!r}, "
                         f"not a non-negative integer")

    def _object_number(self, name: str) -> int | None:
        """The object number arvex-core gives the variable `name`, None when it is none."""
        if name in _BUILT_IN_VARIABLES:
            return _BUILT_IN_VARIABLES.index(name)
        if name in self._inits:
            return len(_BUILT_IN_VARIABLES) + list(self._inits).index(name)
        return None

    def _offsets(self, indexes: Indexes) -> Offsets | None:
        return indexes.offsets(lambda name: self._variable(name, indexes.text))

    def _factor(self, value: Any, what: str) -> Factor:
        """`value` as a factor is written: an int, "$workers" or an init name (checked to hold a number)."""
        if isinstance(value, Init):
            value = self._own_init(value, what)
        if isinstance(value, str):
            if is_integer_text(value) and value not in self._inits:
                raise GraphError(f"{what}: the str '{value}' would name an init; write the number without quotes")
            if value != "$workers":
                self._variable(value, what)
            return value
        if isinstance(value, bool):
            raise GraphError(f"{what} must be a non-negative integer, '$workers' or an init name; got {value!r}")
        try:
            number = operator.index(value)
        except TypeError:
            raise GraphError(f"{what} must be a non-negative integer, '$workers' or an init name; "
                             f"got {type(value).__name__} {value!r}") from None
        if not 0 <= number <= _MAX_USIZE:
            raise GraphError(f"{what} must be a non-negative integer, got {number}")
        return number

    def _positive(self, value: Any, what: str) -> Factor:
        written = self._factor(value, what)
        if self._factor_value(written) == 0:
            raise GraphError(f"{what} must be at least 1")
        return written

    def _factor_value(self, written: Factor | None) -> int | None:
        """The number a written factor stands for; None when it is only known at load ("$workers")."""
        if written is None or written == "$workers":
            return None
        if isinstance(written, int):
            return written
        return self._variable(written, written)

    # -- reads outside the predecessor ----------------------------------------------------

    def _check_reads(self, node: Node) -> None:
        """Refuses reads that arvex-core refuses before a run, and warns about reads that wrap
        around the predecessor's instances. Only where the factors are known numbers."""
        factor = self._factor_value(node.factor)
        if factor is None:
            return
        # For a node with group_size, a group_by on any edge from a predecessor sets the step
        # between the instances its groups read; the last one written wins.
        group_by_of = {a.predecessor.node: a.predecessor.group_by for a in node.args
                       if a.predecessor is not None and a.predecessor.group_by is not None}
        for argument in node.args:
            predecessor = argument.predecessor
            if predecessor is None:
                continue
            source = self._source(predecessor.node)
            pred_factor = self._factor_value(source.factor)
            offsets = self._offsets(Indexes.parse(predecessor.indexes))
            if pred_factor is None or offsets is None or offsets.count == 0:
                continue
            # Such an edge counts only the completions of the predecessor instances it names.
            windowed = predecessor.group_by is not None or (
                offsets.high - offsets.low + 1 == factor < pred_factor and offsets.count == factor)
            if windowed and offsets.high >= pred_factor:
                raise GraphError(f"node '{node.name}' waits for instances {offsets.low} to {offsets.high} of node "
                                 f"'{source.name}', which has {pred_factor} instances; no frame could complete")
            if argument.type_name != "$res":
                continue
            if node.group_size is not None and offsets.count == 1:
                self._check_grouped_read(node, factor, source, pred_factor, offsets.low,
                                         group_by_of.get(source.name))
            elif pred_factor > 1:  # every instance reading the one instance there is is no mistake
                _warn_wrap(node.name, factor, source.name, pred_factor, offsets)

    def _check_grouped_read(self, node: Node, factor: int, source: Node, pred_factor: int, offset: int,
                            group_by: Factor | None) -> None:
        """A node with group_size reads offset + (instance // group_size) × step, without wrapping."""
        size = self._factor_value(node.group_size)
        step_written = source.group_size if source.group_size is not None else group_by
        step = pred_factor if step_written is None else self._factor_value(step_written)
        if not size or step is None:
            return
        for index in (0, factor - 1):
            instance = offset + index // size * step
            if not 0 <= instance < pred_factor:
                raise GraphError(f"node '{node.name}' instance {index} reads instance {instance} of node "
                                 f"'{source.name}', which has {pred_factor} instances (offset {offset}, "
                                 f"group_size {size}, {step} further per group)")


def _variable_kind(name: str) -> str:
    return f"the variable '{name}'" if name in _BUILT_IN_VARIABLES else f"init '{name}'"


def _check_new_name(name: Any, kind: str, reserved: tuple[str, ...], *taken: Mapping[str, Any]) -> None:
    if not isinstance(name, str) or not name:
        raise GraphError(f"a {kind} name must be a non-empty str, got {name!r}")
    if name in reserved:
        raise GraphError(f"{kind} name '{name}' is reserved")
    if any(name in names for names in taken):
        raise GraphError(f"{kind} name '{name}' is already used")


def _in_context(check: Any, where: str, value: Any) -> Any:
    """`check(value)`, its GraphError prefixed with where the value was given."""
    try:
        return check(value)
    except GraphError as error:
        raise GraphError(f"{where}: {error}") from None


def _warn_wrap(name: str, factor: int, pred_name: str, pred_factor: int, offsets: Offsets) -> None:
    """Instance i reads (i + offset) mod the predecessor's factor: allowed, but rarely meant."""
    if offsets.count == pred_factor and offsets.high - offsets.low + 1 == pred_factor:
        return  # every instance gathers all of the predecessor, only in a rotated order
    if offsets.low < 0:
        offset, index = offsets.low, 0
    elif factor - 1 + offsets.high >= pred_factor:
        offset, index = offsets.high, max(0, pred_factor - offsets.high)
    else:
        return
    _warn(f"node '{name}' (factor {factor}) reads node '{pred_name}' (factor {pred_factor}) at offset {offset}: "
          f"instance {index} wraps around to instance {(index + offset) % pred_factor}")


def _warn(message: str) -> None:
    """A GraphWarning attributed to the first caller outside this module and graph_file."""
    level, frame = 2, sys._getframe(1)
    while frame is not None and frame.f_globals.get("__name__") in _OWN_MODULES:
        level, frame = level + 1, frame.f_back
    warnings.warn(message, GraphWarning, stacklevel=level)


def _suggestion(name: str, known: Iterable[str], otherwise: str) -> str:
    close = difflib.get_close_matches(name, list(known), n=1)
    return f"; did you mean '{close[0]}'?" if close else otherwise


def _name(value: Any, what: str) -> str:
    if not isinstance(value, str) or not value:
        raise GraphError(f"{what} must be a non-empty str, got {value!r}")
    return value


def _is_usize(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= _MAX_USIZE


def _priority(priority: Any, where: str) -> str | None:
    # arvex-core takes any other text for normal priority, which hides a typo.
    if priority is None or priority in PRIORITIES:
        return priority
    message = f"{where}: priority {priority!r} is not one of {', '.join(map(repr, PRIORITIES))}"
    if isinstance(priority, str):
        match = priority.lower() if priority.lower() in PRIORITIES else None
        message += _suggestion(match or priority, PRIORITIES, "")
    raise GraphError(message)


def _use_workers(value: Any, where: str) -> str | None:
    if value is None:
        return None
    if isinstance(value, range) and value.step == 1 and len(value) > 0:
        text = f"{value.start}-{value.stop - 1}"
    elif isinstance(value, int) and not isinstance(value, bool):
        text = str(value)
    elif isinstance(value, str):
        text = value
    else:
        raise GraphError(f"{where}: use_workers must be a count, a range text such as '0-7', or a range; "
                         f"got {value!r}")
    error = _use_workers_error(text)
    if error is not None:
        raise GraphError(f"{where}: use_workers '{text}': {error}")
    return text


def _unsigned(text: str) -> int | None:
    digits = text[1:] if text.startswith("+") else text
    if not digits or not all("0" <= c <= "9" for c in digits) or int(digits) > _MAX_USIZE:
        return None
    return int(digits)


def _use_workers_error(text: str) -> str | None:
    """What arvex-core says of a use_workers text ("4", "0-7"), or None when it is fine."""
    t = trim(text)
    pieces = t.split("-")
    if len(pieces) == 2 and pieces[0]:
        return _worker_range_error(t)
    count = _unsigned(t)
    if count is not None:
        return "Worker count must be > 0" if count == 0 else None
    if "-" in t:
        return _worker_range_error(t)
    return f"Invalid use_workers format '{t}'. Expected count (e.g., '4') or range (e.g., '0-7')"


def _worker_range_error(text: str) -> str | None:
    pieces = text.split("-")
    if len(pieces) != 2:
        return f"Invalid range format: '{text}'. Expected 'start-end'"
    start, end = (_unsigned(trim(piece)) for piece in pieces)
    if start is None:
        return f"Invalid start value '{pieces[0]}' in range '{text}'"
    if end is None:
        return f"Invalid end value '{pieces[1]}' in range '{text}'"
    if end < start:
        return f"Invalid range '{text}': start {start} > end {end}"
    return None
