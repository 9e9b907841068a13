// Condition comparisons: which pairs of values pass each operator.
#include "engine/condition_evaluation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace arvex {
namespace {

// Builds the usize alternative that most rows use; make_u64 with the same number builds a
// different alternative, and the cross-alternative rows rely on that difference.
CmTypes usize(std::uint64_t v) { return CmTypes::make_usize(v); }

// The table fixes these rules. Comparisons hold only within one alternative: across alternatives
// Eq, Gt and Lt fail and Neq holds, even for the same number or for integers of different widths.
// NaN fails every operator, including equality with itself, whichever side it is on. None and bool
// support equality but no ordering. Strings order by raw bytes, so "Z" sorts before "a", a prefix
// sorts before its extension, and bytes above 0x7f sort after ASCII.
TEST(ConditionHolds, ComparesByOperatorWithinOneAlternative) {
  // A quiet NaN, used on both the left and the right of a comparison.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const CmTypes none = CmTypes::none();
  const auto text = [](const char* s) { return CmTypes::make_string(s); };
  struct Case {
    const char* name;
    CmTypes value;
    CmTypes expected;
    CondOp op;
    // The result condition_holds must give for (value, expected, op).
    bool holds;
  };
  const Case cases[] = {
      {"equal values", usize(3), usize(3), CondOp::Eq, true},
      {"different values", usize(3), usize(4), CondOp::Eq, false},
      {"the same number in another alternative", usize(3), CmTypes::make_u64(3), CondOp::Eq, false},
      {"None equals None", none, none, CondOp::Eq, true},
      {"NaN does not equal itself", CmTypes::make_f64(nan), CmTypes::make_f64(nan), CondOp::Eq, false},
      {"not equal, different values", text("x"), text("y"), CondOp::Neq, true},
      {"not equal, equal values", text("x"), text("x"), CondOp::Neq, false},
      {"not equal, other alternative", usize(3), CmTypes::make_u64(3), CondOp::Neq, true},
      {"greater signed integer", CmTypes::make_i32(5), CmTypes::make_i32(-3), CondOp::Gt, true},
      {"equal is not greater", CmTypes::make_i64(7), CmTypes::make_i64(7), CondOp::Gt, false},
      {"smaller signed integer", CmTypes::make_i8(-2), CmTypes::make_i8(1), CondOp::Lt, true},
      {"unsigned by value", CmTypes::make_u64(std::numeric_limits<std::uint64_t>::max()), CmTypes::make_u64(1),
       CondOp::Gt, true},
      {"128-bit integers", CmTypes::make_i128(Int128{1} << 100), CmTypes::make_i128(Int128{1} << 99), CondOp::Gt,
       true},
      {"greater float", CmTypes::make_f32(2.5f), CmTypes::make_f32(1.5f), CondOp::Gt, true},
      {"smaller float", CmTypes::make_f64(-0.5), CmTypes::make_f64(0.25), CondOp::Lt, true},
      {"NaN is never greater", CmTypes::make_f64(nan), CmTypes::make_f64(1.0), CondOp::Gt, false},
      {"NaN is never smaller", CmTypes::make_f64(nan), CmTypes::make_f64(1.0), CondOp::Lt, false},
      {"nothing is smaller than NaN", CmTypes::make_f64(1.0), CmTypes::make_f64(nan), CondOp::Lt, false},
      {"strings by byte order", text("b"), text("a"), CondOp::Gt, true},
      {"a prefix sorts first", text("ab"), text("abc"), CondOp::Lt, true},
      {"upper case before lower case", text("Z"), text("a"), CondOp::Lt, true},
      {"bytes above 0x7f sort last", text("\xc3\xa9"), text("z"), CondOp::Gt, true},
      {"integers of different widths", CmTypes::make_i32(5), CmTypes::make_i64(3), CondOp::Gt, false},
      {"usize against u64", usize(1), CmTypes::make_u64(2), CondOp::Lt, false},
      {"integer against float", CmTypes::make_i32(1), CmTypes::make_f64(2.0), CondOp::Lt, false},
      {"string against number", text("5"), CmTypes::make_i32(3), CondOp::Gt, false},
      {"None has no order", none, none, CondOp::Lt, false},
      {"bool has no order", CmTypes::make_bool(true), CmTypes::make_bool(false), CondOp::Gt, false},
  };
  // Every row runs inside the one test, so a failure does not stop the remaining rows.
  for (const Case& c : cases) {
    // Labels each failure with its row's name, since the rows are not separate tests.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(condition_holds(c.value, c.expected, c.op), c.holds);
  }
}

}  // namespace
}  // namespace arvex
