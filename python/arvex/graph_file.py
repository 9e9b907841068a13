"""Reads a graph file into a Graph, through the same calls a Python script makes (`Graph.from_json`)."""

from __future__ import annotations

import json
import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from .arguments import Arg, ArgCondition, Predecessor
from .errors import GraphError
from .graph import Factor, Graph, Loop, NodeCondition, _is_usize, _warn
from .literals import Literal

_GRAPH_KEYS = ("initializations", "nodes", "post_nodes", "network_config")
_NODE_KEYS = ("name", "factor", "function", "loop", "loop_args", "args", "condition", "priority", "group_size",
              "use_workers")
_ARG_KEYS = ("type", "value", "condition", "predecessor")
_PREDECESSOR_KEYS = ("name", "indexes", "group_by")
_CONDITION_KEYS = ("operation", "value", "value_type")
_NODE_CONDITION_KEYS = (*_CONDITION_KEYS, "function", "args")
_LOOP_KEYS = ("name", "factor")
_INIT_KEYS = ("name", "factor", "args", "function")
_INIT_ARG_KEYS = ("type", "value")
_NETWORK_KEYS = ("socket_type", "num_sockets", "packet_length", "frame_packets", "buffer_depth", "address",
                 "start_port", "extract_packet_func", "id_function", "index_function")
_INDEX_FUNCTION_KEYS = ("function", "args")


class _JsonObject(dict):
    """A JSON object that remembers the keys written more than once (a dict keeps the last)."""

    repeated: tuple[str, ...] = ()


def _json_object(pairs: list[tuple[str, Any]]) -> _JsonObject:
    document = _JsonObject(pairs)
    keys = [key for key, _ in pairs]
    document.repeated = tuple(key for key in document if keys.count(key) > 1)
    return document


def _refuse_constant(word: str) -> None:
    raise GraphError(f"{word} is not a JSON number")


def _load_document(source: Any) -> tuple[Any, str]:
    """The parsed document and how to name it in messages: the file, or "graph text"."""
    if isinstance(source, Mapping):
        return source, "graph"
    if isinstance(source, str) and source.lstrip().startswith(("{", "[")):
        text, origin = source, "graph text"
    elif isinstance(source, (str, os.PathLike)):
        origin = os.fspath(source)
        try:
            text = Path(source).read_text(encoding="utf-8")
        except OSError as error:
            raise GraphError(f"Cannot open graph file '{origin}': {error.strerror or error}") from None
        except UnicodeDecodeError as error:
            raise GraphError(f"{origin}: not UTF-8 text: {error}") from None
    else:
        raise GraphError(f"from_json takes a path, JSON text or a dict, got {type(source).__name__}")
    try:
        return json.loads(text, object_pairs_hook=_json_object, parse_constant=_refuse_constant), origin
    except json.JSONDecodeError as error:
        raise GraphError(f"{origin}: not JSON: {error.msg} at line {error.lineno} column {error.colno}") from None
    except GraphError as error:
        raise GraphError(f"{origin}: {error}") from None


def _json_kind(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return f"boolean `{str(value).lower()}`"
    if isinstance(value, (int, float)):
        return f"number {value}"
    if isinstance(value, str):
        return f"string {value!r}"
    return "array" if isinstance(value, (list, tuple)) else "object"


class _Record:
    """One object of a graph file, read key by key with the type checks of arvex-core's reader."""

    def __init__(self, value: Any, kind: str, keys: tuple[str, ...], where: str, origin: str) -> None:
        if isinstance(value, (list, tuple)):
            raise GraphError(f"{where}: write the {kind} as a JSON object; the array form is not supported")
        if not isinstance(value, Mapping):
            raise GraphError(f"{where}: invalid type: {_json_kind(value)}, expected {kind}")
        for key in getattr(value, "repeated", ()):
            if key in keys:
                raise GraphError(f"{where}: duplicate field `{key}`")
        for key in value:
            if key not in keys:
                _warn(f"{origin}: {where}: unknown key `{key}` ignored")
        self._value, self.where, self.origin = value, where, origin

    def _get(self, key: str, required: bool) -> Any:
        value = self._value.get(key)
        if value is None and required:
            absent = key not in self._value
            raise GraphError(f"{self.where}: " + (f"missing field `{key}`" if absent else
                                                  f"invalid type: null for `{key}`"))
        return value

    def _typed(self, key: str, required: bool, accepts: Any, expected: str) -> Any:
        value = self._get(key, required)
        if value is not None and not accepts(value):
            raise GraphError(f"{self.where}: invalid type for `{key}`: {_json_kind(value)}, expected {expected}")
        return value

    def text(self, key: str, required: bool = True) -> str | None:
        return self._typed(key, required, lambda v: isinstance(v, str), "a string")

    def items(self, key: str, required: bool = True) -> list[Any] | None:
        return self._typed(key, required, lambda v: isinstance(v, (list, tuple)), "an array")

    def factor(self, key: str, required: bool = False) -> Factor | None:
        return self._typed(key, required, lambda v: isinstance(v, str) or _is_usize(v),
                           "a non-negative integer or a name")

    def usize(self, key: str) -> int | None:
        return self._typed(key, False, _is_usize, "a non-negative integer")

    def record(self, key: str, kind: str, keys: tuple[str, ...], required: bool = False) -> _Record | None:
        value = self._get(key, required)
        return None if value is None else _Record(value, kind, keys, f"{self.where}: {key}", self.origin)


def _or_one(factor: Factor | None) -> Factor:
    return 1 if factor is None else factor


class _FileReader:
    """Builds a Graph from a parsed graph file, through the same calls a Python script makes."""

    def __init__(self, origin: str) -> None:
        self.origin = origin

    def _record(self, value: Any, kind: str, keys: tuple[str, ...], where: str) -> _Record:
        return _Record(value, kind, keys, where, self.origin)

    def _named(self, value: Any, kind: str, keys: tuple[str, ...], position: str) -> _Record:
        """A named record, called by its name in messages once that can be read."""
        name = value.get("name") if isinstance(value, Mapping) else None
        return self._record(value, kind, keys, f"{kind} '{name}'" if isinstance(name, str) else position)

    def read(self, document: Any) -> Graph:
        top = self._record(document, "graph file", _GRAPH_KEYS, "top level")
        graph = Graph()
        for k, value in enumerate(top.items("initializations", required=False) or ()):
            self._init(graph, self._named(value, "init", _INIT_KEYS, f"initializations[{k}]"))
        network = top.record("network_config", "network_config", _NETWORK_KEYS)
        node_records = [self._named(value, "node", _NODE_KEYS, f"nodes[{k}]")
                        for k, value in enumerate(top.items("nodes"))]
        post_records = [self._named(value, "post node", _NODE_KEYS, f"post_nodes[{k}]")
                        for k, value in enumerate(top.items("post_nodes", required=False) or ())]
        if network is not None:
            self._network(graph, network)
        graph._listed = frozenset(record.text("name") for record in node_records)
        try:
            for record in node_records:
                graph.node(**self._node_fields(record))
            for record in post_records:
                graph.post_node(**self._node_fields(record))
        finally:
            graph._listed = frozenset()
        return graph

    def _init(self, graph: Graph, record: _Record) -> None:
        name, function = record.text("name"), record.text("function", required=False)
        args = [self._record(value, "init argument", _INIT_ARG_KEYS, f"{record.where}: argument {k}")
                for k, value in enumerate(record.items("args"), 1)]
        values = [Literal(a.text("type"), a.text("value")) for a in args]
        factor = record.factor("factor")
        if function is not None:
            graph.init(name, function=function, args=values, factor=factor)
            return
        if not values:
            raise GraphError(f"{record.where} has neither a function nor an argument to take its value from")
        if len(values) > 1:
            _warn(f"{self.origin}: {record.where} has no function; arguments after the first are ignored")
        graph.init(name, values[0], factor=factor)

    def _network(self, graph: Graph, record: _Record) -> None:
        index_function = record.record("index_function", "index_function", _INDEX_FUNCTION_KEYS, required=True)
        graph.network(
            socket_type=record.text("socket_type"), num_sockets=record.factor("num_sockets", True),
            packet_length=record.factor("packet_length", True), frame_packets=record.factor("frame_packets", True),
            buffer_depth=record.usize("buffer_depth"), address=record.text("address"),
            start_port=record.factor("start_port", True), extract_packet_func=record.text("extract_packet_func"),
            id_function=record.text("id_function"), index_function=index_function.text("function"),
            index_args=self._args(index_function, "args", required=True))

    def _node_fields(self, record: _Record) -> dict[str, Any]:
        loop = record.record("loop", "loop", _LOOP_KEYS)
        condition = record.record("condition", "condition", _NODE_CONDITION_KEYS)
        return {
            "name": record.text("name"), "function": record.text("function"),
            "factor": _or_one(record.factor("factor")),
            "args": self._args(record, "args", required=True),
            "loop": None if loop is None else Loop(loop.text("name"), _or_one(loop.factor("factor"))),
            "loop_args": self._args(record, "loop_args", required=False),
            "condition": None if condition is None else NodeCondition(
                condition.text("operation"), Literal(condition.text("value_type"), condition.text("value")),
                condition.text("function"), self._args(condition, "args", required=True)),
            "priority": record.text("priority", required=False), "group_size": record.factor("group_size"),
            "use_workers": record.text("use_workers", required=False)}

    def _args(self, record: _Record, key: str, required: bool) -> list[Arg] | None:
        values = record.items(key, required)
        if values is None:
            return None
        return [self._arg(self._record(value, "argument", _ARG_KEYS, f"{record.where}: {key}[{k}]"))
                for k, value in enumerate(values)]

    def _arg(self, record: _Record) -> Arg:
        condition = record.record("condition", "condition", _CONDITION_KEYS)
        predecessor = record.record("predecessor", "predecessor", _PREDECESSOR_KEYS)
        return Arg(
            record.text("type"), record.text("value", required=False),
            condition=None if condition is None else ArgCondition(
                condition.text("operation"), Literal(condition.text("value_type"), condition.text("value"))),
            predecessor=None if predecessor is None else Predecessor(
                predecessor.text("name"), predecessor.text("indexes"), predecessor.factor("group_by")))


def read_graph(source: str | os.PathLike[str] | Mapping[str, Any]) -> Graph:
    """A graph file (a path, JSON text, or the parsed document) as a Graph; see `Graph.from_json`."""
    document, origin = _load_document(source)
    try:
        return _FileReader(origin).read(document)
    except GraphError as error:
        raise GraphError(f"{origin}: {error}") from None
