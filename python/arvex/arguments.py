"""The arguments of a node: literals, references to init objects, and reads of earlier nodes.

Each helper returns an immutable `Arg` that becomes one entry of a node's "args":

    res("scale", "0-3")                 # the results of instances i+0 .. i+3 of "scale"
    dep(src, 0)                         # wait for src, pass nothing
    barrier("equalise", range(8), group_by=4)
    ref("gain")                         # the init object "gain"
    res("detect", 0).when("Eq", i32(1))

Whether the names exist is checked by the graph the argument is given to; the syntax of the
"indexes" text is checked here.
"""

from __future__ import annotations

import difflib
import operator
from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace
from typing import Any

from .errors import GraphError
from .literals import Literal, is_integer_text, trim

__all__ = [
    "Arg", "ArgCondition", "Predecessor", "Indexes", "Offsets", "OPERATIONS", "EDGE_TYPES",
    "res", "dep", "barrier", "ref", "instance_index", "worker_count", "arg", "index_text",
]

OPERATIONS = ("Eq", "Neq", "Gt", "Lt")
"""The comparisons of argument and node conditions."""

EDGE_TYPES = ("$res", "$dep", "$barrier")
"""The argument types that read a predecessor: its result, only its completion, or a barrier."""

_INT64 = (-(2**63), 2**63 - 1)


def check_operation(operation: Any) -> str:
    """`operation` when it is one of OPERATIONS, spelled exactly; GraphError otherwise."""
    if isinstance(operation, str) and operation in OPERATIONS:
        return operation
    message = f"condition operation {operation!r} is not one of {', '.join(OPERATIONS)}"
    if isinstance(operation, str):
        folded = {name.lower(): name for name in OPERATIONS}
        match = folded.get(operation.lower()) or next(iter(difflib.get_close_matches(operation, OPERATIONS, 1)), None)
        if match:
            message += f"; did you mean '{match}'?"
    raise GraphError(message)


@dataclass(frozen=True)
class ArgCondition:
    """The argument is passed only when the comparison with `value` holds."""

    operation: str
    value: Literal

    def to_dict(self) -> dict[str, str]:
        return {"operation": self.operation, "value": self.value.text or "", "value_type": self.value.type_name}


@dataclass(frozen=True)
class Predecessor:
    """Which node an argument reads, which of its instances ("indexes"), and the barrier group size."""

    node: str
    indexes: str
    group_by: int | str | None = None

    def to_dict(self) -> dict[str, Any]:
        written: dict[str, Any] = {"name": self.node, "indexes": self.indexes}
        if self.group_by is not None:
            written["group_by"] = self.group_by
        return written


@dataclass(frozen=True)
class Arg:
    """One kernel argument: a type name, and a value text or a predecessor."""

    type_name: str
    value: str | None = None
    condition: ArgCondition | None = None
    predecessor: Predecessor | None = None

    def when(self, operation: str, value: Literal) -> Arg:
        """This argument, passed only when `operation` (Eq, Neq, Gt, Lt) with `value` holds."""
        if not isinstance(value, Literal):
            raise GraphError(f"a condition compares with a typed literal such as i32(3), got {value!r}")
        return replace(self, condition=ArgCondition(check_operation(operation), value))

    def to_dict(self) -> dict[str, Any]:
        written: dict[str, Any] = {"type": self.type_name}
        if self.value is not None:
            written["value"] = self.value
        if self.condition is not None:
            written["condition"] = self.condition.to_dict()
        if self.predecessor is not None:
            written["predecessor"] = self.predecessor.to_dict()
        return written


@dataclass(frozen=True)
class Offsets:
    """How many offsets an "indexes" text stands for, and the smallest and largest of them
    (for an empty range such as "5-2", its start and end)."""

    count: int
    low: int
    high: int


@dataclass(frozen=True)
class Indexes:
    """A parsed "indexes" text: a comma list of integers, a range "a-b", or one integer or name.

    Instance i of the reading node reads predecessor instance (i + offset) modulo the
    predecessor's factor, for each offset. A range end written as an integer is included; one
    written as an init name is excluded, as arvex-core reads it.
    """

    text: str
    items: tuple[int | str, ...]
    is_range: bool = False

    @classmethod
    def parse(cls, text: str) -> Indexes:
        """Checks the syntax of `text`; GraphError names the text and what is wrong with it."""
        if not isinstance(text, str):
            raise GraphError(f"indexes must be a str, got {text!r}")

        def fault(what: str) -> GraphError:
            return GraphError(f"indexes {text!r}: {what}")

        if "," in text:
            items: list[int | str] = []
            for position, piece in enumerate(text.split(","), 1):
                item = trim(piece)
                if not item:
                    raise fault(f"item {position} is empty")
                if not is_integer_text(item):
                    raise fault(f"item {item!r} is not an integer (a list holds integers only)")
                items.append(_offset(item, fault))
            return cls(text, tuple(items))
        if "-" in text:
            pieces = text.split("-")
            if len(pieces) > 2:
                raise fault("a range has one '-' between its start and its end")
            start, end = pieces
            if not start:
                raise fault("the range start is empty (a lone negative offset cannot be written; "
                            "a list such as '-1,0' can hold negative offsets)")
            if not end:
                raise fault("the range end is empty")
            return cls(text, (_item(start, "range start", fault), _item(end, "range end", fault)), is_range=True)
        if not text:
            raise fault("no offset given")
        return cls(text, (_item(text, "index", fault),))

    @property
    def names(self) -> tuple[str, ...]:
        """The init names the text refers to."""
        return tuple(item for item in self.items if isinstance(item, str))

    def offsets(self, number_of: Callable[[str], int | None]) -> Offsets | None:
        """The offsets, given the number each name holds; None when some number is not known."""
        numbers = [item if isinstance(item, int) else number_of(item) for item in self.items]
        if any(number is None for number in numbers):
            return None
        if not self.is_range:
            return Offsets(len(numbers), min(numbers), max(numbers))
        start, end = numbers
        bound = end + 1 if isinstance(self.items[1], int) else end
        return Offsets(max(0, bound - start), start, bound - 1)


def _offset(text: str, fault: Callable[[str], GraphError]) -> int:
    number = int(text)
    if not _INT64[0] <= number <= _INT64[1]:
        raise fault(f"offset {text} does not fit 64 bits")
    return number


def _item(piece: str, role: str, fault: Callable[[str], GraphError]) -> int | str:
    if is_integer_text(piece):
        return _offset(piece, fault)
    if trim(piece) != piece:
        # arvex-core does not trim range pieces: ' 3' would be looked up as a name.
        raise fault(f"the {role} {piece!r} has blanks around it")
    return piece


def index_text(indexes: Any) -> str:
    """The "indexes" text for a str, an int, a sequence or range of ints, or an init object."""
    if isinstance(indexes, str):
        return Indexes.parse(indexes).text
    if hasattr(indexes, "name") and not isinstance(indexes, (Sequence, range)):
        return Indexes.parse(indexes.name).text
    if isinstance(indexes, range) and indexes.step == 1 and len(indexes) > 1 and indexes.start >= 0:
        return f"{indexes.start}-{indexes.stop - 1}"
    if isinstance(indexes, (range, Sequence)):
        numbers = [_index_number(item) for item in indexes]
        if not numbers:
            raise GraphError(f"indexes {indexes!r} name no instance")
        if len(numbers) > 1:
            return ",".join(map(str, numbers))
        indexes = numbers[0]
    number = _index_number(indexes)
    if number < 0:
        raise GraphError(f"offset {number} cannot be written alone; a list such as [{number}, 0] can hold it")
    return str(number)


def _index_number(value: Any) -> int:
    if isinstance(value, bool):
        raise GraphError(f"indexes hold integers, got {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise GraphError(f"indexes must be a str, an int, a range or list of ints, or an init; got {value!r}") from None
    if not _INT64[0] <= number <= _INT64[1]:
        raise GraphError(f"offset {number} does not fit 64 bits")
    return number


def _name_of(thing: Any, what: str) -> str:
    name = thing if isinstance(thing, str) else getattr(thing, "name", None)
    if not isinstance(name, str) or not name:
        raise GraphError(f"{what} must be a name or a handle the graph returned, got {thing!r}")
    return name


def check_group_by(group_by: Any) -> int | str | None:
    """`group_by` as written: None, a positive integer, or the name of an init object."""
    if group_by is None or isinstance(group_by, str) and group_by:
        return group_by
    if hasattr(group_by, "name"):
        return _name_of(group_by, "group_by")
    if not isinstance(group_by, bool):
        try:
            number = operator.index(group_by)
        except TypeError:
            number = None
        if number is not None and number > 0:
            return number
    raise GraphError(f"group_by must be a positive integer or an init name, got {group_by!r}")


def _edge(type_name: str, node: Any, indexes: Any, group_by: Any) -> Arg:
    predecessor = Predecessor(_name_of(node, "the predecessor"), index_text(indexes), check_group_by(group_by))
    return Arg(type_name, predecessor=predecessor)


def res(node: Any, indexes: Any, group_by: Any = None) -> Arg:
    """The results of the instances `indexes` of `node` (a name or node handle)."""
    return _edge("$res", node, indexes, group_by)


def dep(node: Any, indexes: Any, group_by: Any = None) -> Arg:
    """Waits for the instances `indexes` of `node`; the kernel receives None."""
    return _edge("$dep", node, indexes, group_by)


def barrier(node: Any, indexes: Any, group_by: Any = None) -> Arg:
    """A barrier on `node`: each group of this node starts once its predecessor instances completed."""
    return _edge("$barrier", node, indexes, group_by)


def ref(init: Any) -> Arg:
    """The init object `init` (a name or init handle); "$index" is the instance index."""
    return Arg("$ref", _name_of(init, "ref()"))


def instance_index() -> Arg:
    """The index of the running instance."""
    return ref("$index")


def worker_count() -> Arg:
    """The number of workers of the run."""
    return Arg("$worker")


def arg(value: Arg | Literal) -> Arg:
    """`value` as an argument: an Arg as it is, a literal as a constant argument."""
    if isinstance(value, Arg):
        return value
    if isinstance(value, Literal):
        return Arg(value.type_name, value.text)
    raise GraphError(f"an argument is a typed literal such as i32(5), or made by res(), dep(), barrier() or ref(); "
                     f"got {type(value).__name__} {value!r}")
