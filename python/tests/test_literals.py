import math
import re

import pytest

from arvex.errors import GraphError
from arvex.literals import (
    Literal, boolean, char, complex32, complex64, f32, f64, i8, i32, i128, literal, literal_error, none, string,
    u8, u64, u128, usize, vec,
)


@pytest.mark.parametrize("made, type_name, text", [
    (i8(-128), "i8", "-128"),
    (u64(2**64 - 1), "u64", "18446744073709551615"),
    (i128(-(2**127)), "i128", str(-(2**127))),
    (usize(0), "usize", "0"),
    (f32(0.5), "f32", "0.5"),
    (f64(1e-300), "f64", "1e-300"),
    (f64(-math.inf), "f64", "-inf"),
    (f64(math.nan), "f64", "nan"),
    (boolean(False), "bool", "false"),
    (char("é"), "char", "é"),
    (string(" a, b "), "String", " a, b "),
    (complex32(1.5 - 0.5j), "Complex32", "1.5-0.5i"),
    # Exponents would put a second sign into the text, and the last sign splits the parts.
    (complex64(complex(-1e-7, 2e20)), "Complex64", "-0.0000001+200000000000000000000i"),
    (complex64(complex(0.0, -0.0)), "Complex64", "0.0-0.0i"),
    (complex64(3), "Complex64", "3.0+0.0i"),
    (vec("u8", [1, 2, 3]), "Vec<u8>", "1,2,3"),
    (vec("Complex32", [1j, -2]), "Vec<Complex32>", "0.0+1.0i,-2.0+0.0i"),
    (none(), "None", None),
])
def test_helpers_write_texts_that_parse_back(made, type_name, text):
    assert made == Literal(type_name, text)
    assert literal_error(type_name, text or "") is None


@pytest.mark.parametrize("make, fragment", [
    (lambda: i8(300), "i8 literal 300 is out of range -128..127"),
    (lambda: u8(-1), "u8 literal -1 is out of range 0..255"),
    (lambda: u128(2**128), "out of range"),
    (lambda: i32(3.0), "i32 literal needs an integer, got float 3.0"),
    (lambda: i32(True), "needs an integer, got bool"),
    (lambda: u64("5"), "needs an integer, got str '5'"),
    (lambda: f32(1e40), "f32 literal 1e+40 is out of the 32-bit float range"),
    (lambda: complex32(complex(0, 1e39)), "out of the 32-bit float range"),
    (lambda: f64("1.0"), "needs a real number"),
    (lambda: f64(10**400), "too large for a float"),
    (lambda: boolean(1), "bool literal needs True or False"),
    (lambda: char("ab"), "exactly one character"),
    (lambda: char(""), "exactly one character"),
    (lambda: string(5), "String literal needs a str"),
    (lambda: vec("i32", []), "needs at least one element"),
    (lambda: vec("String", ["a,b"]), "cannot hold a comma"),
    (lambda: vec("String", [" a"]), "surrounding blanks"),
    (lambda: vec("Vec<i32>", [[1]]), "Vec element type 'Vec<i32>'"),
])
def test_helpers_refuse_values_the_type_cannot_hold(make, fragment):
    with pytest.raises(GraphError, match=re.escape(fragment)):
        make()


@pytest.mark.parametrize("type_name, text, error", [
    ("bool", "true", None),
    ("bool", "True", "invalid bool: 'True'"),
    ("u8", "+7", None),
    ("u8", "-0", "invalid u8: '-0'"),
    ("i8", "-128", None),
    ("i8", "128", "invalid i8: '128'"),
    ("i32", " 5", "invalid i32: ' 5'"),
    ("i32", "5_000", "invalid i32: '5_000'"),
    ("i32", "٣", "invalid i32: '٣'"),
    ("u128", str(2**128 - 1), None),
    ("u128", str(2**128), f"invalid u128: '{2**128}'"),
    ("f64", "1.", None),
    ("f64", ".5e-3", None),
    ("f64", "-Infinity", None),
    ("f64", "NaN", None),
    ("f32", "1e40", None),
    ("f64", ".", "invalid f64: '.'"),
    ("f64", "1e", "invalid f64: '1e'"),
    ("char", "ab", "invalid char: 'ab'"),
    ("$ref", "-1", "invalid ref: '-1'"),
    ("$worker", "anything", None),
    ("$barrier", "x", None),
    ("Vec<i32>", " 1, 2 ,3 ", None),
    ("Vec<i32>", "", "invalid i32: ''"),
    ("Vec<String>", "", None),
    ("Vec", "1", "Invalid Vec format: Vec"),
    ("Vec<i32", "1", "Invalid Vec format: Vec<i32"),
    ("Vec<x>", "1", "Unable to parse type 'x'"),
    ("Vec<Vec<i32>>", "1", "Unable to parse type 'Vec<i32>'"),
    ("i33", "1", "Unable to parse type 'i33' with value '1'"),
    ("Complex32", "3.5+2.5i", None),
    ("Complex32", " 3.5 , 2.5 ", None),
    ("Complex32", '{"im": 2.5, "re": 3.5, "note": [1]}', None),
    ("Complex64", "3-2i", None),
    ("Complex64", "1e-3+2i", None),
    ("Complex32", "2.5i", "Complex32 parse error for '2.5i': invalid Complex32 format. Use: "),
    ("Complex32", "-2.5i", "invalid Complex32 format"),
    ("Complex32", "1+2e-3i", "Complex32 parse error for '1+2e-3i': invalid Complex32 real part"),
    ("Complex32", "3.5, 2.5i", "invalid Complex32 imaginary part"),
    ("Complex64", '{"re": 1, "im": 2, "re": 3}', "invalid Complex64 JSON format"),
    ("Complex64", '{"re": 1, "im": true}', "invalid Complex64 JSON format"),
    ("Complex64", '{"re": 1}', "invalid Complex64 JSON format"),
])
def test_value_texts_parse_as_arvex_core_parses_them(type_name, text, error):
    found = literal_error(type_name, text)
    if error is None:
        assert found is None
        assert literal(type_name, text) == Literal(type_name, text)
    else:
        assert found is not None and error in found
        with pytest.raises(GraphError, match=re.escape(found)):
            literal(type_name, text)


def test_only_valueless_types_may_omit_the_text():
    assert literal("None", None) == none()
    with pytest.raises(GraphError, match="a i32 literal needs a value text"):
        literal("i32", None)
