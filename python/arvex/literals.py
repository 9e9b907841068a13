"""Typed literals: the constants of a graph file, each a type name and the text of its value.

The helpers (`i32(5)`, `f64(0.25)`, `complex32(1.5 - 0.5j)`, `vec("u8", [1, 2])`, ...) turn Python
values into the exact text arvex-core parses, refusing values the type cannot hold. `literal`
checks a text written by hand, with the messages arvex-core gives for it.
"""

from __future__ import annotations

import json
import math
import numbers
import operator
import re
import struct
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from decimal import Decimal
from typing import Any

from .errors import GraphError

__all__ = [
    "Literal", "literal", "literal_error", "VALUE_TYPES",
    "i8", "i16", "i32", "i64", "i128", "isize", "u8", "u16", "u32", "u64", "u128", "usize",
    "f32", "f64", "boolean", "char", "string", "complex32", "complex64", "none", "init_marker", "vec",
]


@dataclass(frozen=True)
class Literal:
    """One constant as the graph file writes it: a type name and its value text.

    `text` is None for the types whose value is ignored ("None", "Init"); the argument is then
    written without a "value".
    """

    type_name: str
    text: str | None = None


_INTEGER = re.compile(r"[+-]?[0-9]+")
_FLOAT = re.compile(r"[+-]?(?:(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|(?i:inf|infinity|nan))")
# The white space arvex-core trims around list items and complex parts.
_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"

_INTEGER_RANGES = {
    "i8": (-(2**7), 2**7 - 1),
    "i16": (-(2**15), 2**15 - 1),
    "i32": (-(2**31), 2**31 - 1),
    "i64": (-(2**63), 2**63 - 1),
    "i128": (-(2**127), 2**127 - 1),
    "isize": (-(2**63), 2**63 - 1),
    "u8": (0, 2**8 - 1),
    "u16": (0, 2**16 - 1),
    "u32": (0, 2**32 - 1),
    "u64": (0, 2**64 - 1),
    "u128": (0, 2**128 - 1),
    "usize": (0, 2**64 - 1),
}
# The markers that hold a node or object number; their messages drop the "$".
_MARKER_RANGES = {"$ref": "ref", "$res": "res", "$dep": "dep"}
# Types whose value text is ignored or kept byte for byte.
_FREE_TEXT = ("String", "$barrier")
_IGNORED_TEXT = ("$factor", "$worker", "None", "Init")

VALUE_TYPES = (*_INTEGER_RANGES, "f32", "f64", "bool", "char", "String", "Complex32", "Complex64")
"""The type names that hold a constant (as opposed to the markers "$res", "$ref", ...)."""


def trim(text: str) -> str:
    """`text` without the surrounding white space arvex-core trims."""
    return text.strip(_SPACE)


def is_integer_text(text: str) -> bool:
    """Whether `text` is in integer syntax: an optional sign and ASCII digits, nothing else."""
    return _INTEGER.fullmatch(text) is not None


def _integer_ok(text: str, low: int, high: int) -> bool:
    if not is_integer_text(text) or (low == 0 and text.startswith("-")):
        return False
    return low <= int(text) <= high


def _complex_failure(text: str, width: int) -> str | None:
    """The reason a complex text does not parse, or None."""
    name = f"Complex{width}"
    t = trim(text)
    if t.startswith("{"):
        return None if _complex_object_ok(t) else f"invalid {name} JSON format"
    if "," in t:
        real, _, imaginary = t.partition(",")
        real, imaginary = trim(real), trim(imaginary)
    elif t.endswith("i"):
        body = t[:-1]
        sign = max(body.rfind("+"), body.rfind("-"))
        if sign <= 0:
            return f"invalid {name} format. Use: '3.5+2.5i', '3.5,2.5', or '{{\"re\":3.5,\"im\":2.5}}'"
        real, imaginary = trim(body[:sign]), trim(body[sign:])
    else:
        return f"invalid {name} format. Use: '3.5+2.5i', '3.5,2.5', or '{{\"re\":3.5,\"im\":2.5}}'"
    if not _FLOAT.fullmatch(real):
        return f"invalid {name} real part"
    if not _FLOAT.fullmatch(imaginary):
        return f"invalid {name} imaginary part"
    return None


class _Members(list):
    """The members of one JSON object, in order, repeats kept."""


def _complex_object_ok(text: str) -> bool:
    """An object with numeric "re" and "im", each once; other members may hold anything."""
    def refuse(word: str) -> None:
        raise ValueError(word)  # NaN and Infinity are not JSON

    try:
        document = json.loads(text, object_pairs_hook=_Members, parse_constant=refuse)
    except ValueError:
        return False
    if not isinstance(document, _Members):
        return False
    parts = {}
    for key, value in document:
        if key in ("re", "im"):
            if key in parts or isinstance(value, bool) or not isinstance(value, (int, float)):
                return False
            parts[key] = value
    return len(parts) == 2


def _element_error(type_name: str, text: str) -> str | None:
    if type_name in _INTEGER_RANGES:
        low, high = _INTEGER_RANGES[type_name]
        return None if _integer_ok(text, low, high) else f"invalid {type_name}: '{text}'"
    if type_name in _MARKER_RANGES:
        return None if _integer_ok(text, 0, 2**64 - 1) else f"invalid {_MARKER_RANGES[type_name]}: '{text}'"
    if type_name in ("f32", "f64"):
        return None if _FLOAT.fullmatch(text) else f"invalid {type_name}: '{text}'"
    if type_name == "bool":
        return None if text in ("true", "false") else f"invalid bool: '{text}'"
    if type_name == "char":
        return None if _is_scalar_value(text) else f"invalid char: '{text}'"
    if type_name in ("Complex32", "Complex64"):
        reason = _complex_failure(text, int(type_name[-2:]))
        return None if reason is None else f"{type_name} parse error for '{text}': {reason}"
    return None  # the free-text and ignored-text types


def _is_known(type_name: str) -> bool:
    return type_name in _INTEGER_RANGES or type_name in _MARKER_RANGES or type_name in (
        "f32", "f64", "bool", "char", "Complex32", "Complex64", *_FREE_TEXT, *_IGNORED_TEXT)


def literal_error(type_name: str, text: str) -> str | None:
    """What arvex-core would say about the value `text` of type `type_name`, or None when it parses."""
    if _is_known(type_name):
        return _element_error(type_name, text)
    if not type_name.startswith("Vec"):
        return f"Unable to parse type '{type_name}' with value '{text}'"
    if len(type_name) < 5 or not type_name.startswith("Vec<") or not type_name.endswith(">"):
        return f"Invalid Vec format: {type_name}"
    element = type_name[4:-1]
    if not _is_known(element):
        return f"Unable to parse type '{element}'"
    for piece in text.split(","):
        error = _element_error(element, trim(piece))
        if error is not None:
            return error
    return None


def literal(type_name: str, text: str | None) -> Literal:
    """A literal from its type name and value text as a graph file writes them, checked."""
    if not isinstance(type_name, str) or not (text is None or isinstance(text, str)):
        raise GraphError(f"a literal is a type name and a value text, got {type_name!r} and {text!r}")
    if text is None and type_name not in _IGNORED_TEXT:
        raise GraphError(f"a {type_name} literal needs a value text")
    error = literal_error(type_name, "" if text is None else text)
    if error is not None:
        raise GraphError(error)
    return Literal(type_name, text)


def _is_scalar_value(text: str) -> bool:
    return len(text) == 1 and not 0xD800 <= ord(text) <= 0xDFFF


def _kind(value: Any) -> str:
    return f"{type(value).__name__} {value!r}"


def _integer(type_name: str, value: Any) -> Literal:
    if isinstance(value, bool):
        raise GraphError(f"{type_name} literal needs an integer, got {_kind(value)}")
    try:
        number = operator.index(value)
    except TypeError:
        raise GraphError(f"{type_name} literal needs an integer, got {_kind(value)}") from None
    low, high = _INTEGER_RANGES[type_name]
    if not low <= number <= high:
        raise GraphError(f"{type_name} literal {number} is out of range {low}..{high}")
    return Literal(type_name, str(number))


def _integer_type(type_name: str) -> Callable[[int], Literal]:
    low, high = _INTEGER_RANGES[type_name]

    def make(value: int) -> Literal:
        return _integer(type_name, value)

    make.__name__ = make.__qualname__ = type_name
    make.__doc__ = f"A {type_name} literal; refuses values outside {low}..{high}."
    return make


i8 = _integer_type("i8")
i16 = _integer_type("i16")
i32 = _integer_type("i32")
i64 = _integer_type("i64")
i128 = _integer_type("i128")
isize = _integer_type("isize")
u8 = _integer_type("u8")
u16 = _integer_type("u16")
u32 = _integer_type("u32")
u64 = _integer_type("u64")
u128 = _integer_type("u128")
usize = _integer_type("usize")


def _real(type_name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise GraphError(f"{type_name} literal needs a real number, got {_kind(value)}")
    try:
        number = float(value)
    except OverflowError:
        raise GraphError(f"{type_name} literal {value} is too large for a float") from None
    if type_name in ("f32", "Complex32") and math.isfinite(number):
        try:
            struct.pack("<f", number)
        except OverflowError:
            # arvex-core would quietly make it infinite.
            raise GraphError(f"{type_name} literal {value!r} is out of the 32-bit float range") from None
    return number


def f32(value: float) -> Literal:
    """An f32 literal; inf and nan are allowed, a finite value too large for 32 bits is not."""
    return Literal("f32", repr(_real("f32", value)))


def f64(value: float) -> Literal:
    """An f64 literal; inf and nan are allowed."""
    return Literal("f64", repr(_real("f64", value)))


def boolean(value: bool) -> Literal:
    """A bool literal ("true" or "false")."""
    if not isinstance(value, bool):
        raise GraphError(f"bool literal needs True or False, got {_kind(value)}")
    return Literal("bool", "true" if value else "false")


def char(value: str) -> Literal:
    """A char literal: exactly one Unicode character."""
    if not isinstance(value, str) or not _is_scalar_value(value):
        raise GraphError(f"char literal needs exactly one character, got {_kind(value)}")
    return Literal("char", value)


def string(value: str) -> Literal:
    """A String literal, kept byte for byte."""
    if not isinstance(value, str):
        raise GraphError(f"String literal needs a str, got {_kind(value)}")
    return Literal("String", value)


def _positional(number: float) -> str:
    """The float without an exponent, whose sign would split a complex text in the wrong place."""
    if not math.isfinite(number):
        return repr(number)
    text = repr(number)
    return format(Decimal(text), "f") if "e" in text else text


def _complex(type_name: str, value: Any) -> Literal:
    if isinstance(value, bool) or not isinstance(value, numbers.Complex):
        raise GraphError(f"{type_name} literal needs a number, got {_kind(value)}")
    number = complex(value)
    real, imaginary = _real(type_name, number.real), _real(type_name, number.imag)
    sign = "-" if math.copysign(1.0, imaginary) < 0 else "+"
    return Literal(type_name, f"{_positional(real)}{sign}{_positional(abs(imaginary))}i")


def complex32(value: complex) -> Literal:
    """A Complex32 literal, written as "re+imi"; parts too large for 32 bits are refused."""
    return _complex("Complex32", value)


def complex64(value: complex) -> Literal:
    """A Complex64 literal, written as "re+imi"."""
    return _complex("Complex64", value)


def none() -> Literal:
    """The None value."""
    return Literal("None")


def init_marker() -> Literal:
    """The "Init" placeholder value."""
    return Literal("Init")


_ELEMENT_HELPERS: dict[str, Callable[[Any], Literal]] = {
    "i8": i8, "i16": i16, "i32": i32, "i64": i64, "i128": i128, "isize": isize,
    "u8": u8, "u16": u16, "u32": u32, "u64": u64, "u128": u128, "usize": usize,
    "f32": f32, "f64": f64, "bool": boolean, "char": char, "String": string,
    "Complex32": complex32, "Complex64": complex64,
}


def vec(element_type: str, values: Iterable[Any]) -> Literal:
    """A sequence literal ("Vec<i32>" and so on) of one element type, e.g. vec("u8", [1, 2])."""
    make = _ELEMENT_HELPERS.get(element_type)
    if make is None:
        raise GraphError(f"Vec element type {element_type!r} is not one of {', '.join(_ELEMENT_HELPERS)}")
    texts = [make(value).text for value in values]
    if not texts:
        # The empty text reads as one element, so no text holds an empty sequence.
        raise GraphError(f"a Vec<{element_type}> literal needs at least one element")
    for text in texts:
        if "," in text or trim(text) != text:
            raise GraphError(f"Vec<{element_type}> element {text!r} cannot hold a comma or surrounding blanks")
    return Literal(f"Vec<{element_type}>", ",".join(texts))
