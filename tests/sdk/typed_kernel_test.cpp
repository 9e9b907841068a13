// Typed kernels: ordinary functions and lambdas registered with ARVEX_KERNEL, called through the
// registry as the engine calls every kernel. Arguments are checked and converted, results
// wrapped, and a mismatch is a KernelArgumentError naming the position and both types.
#include "arvex/typed_kernel.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/allocation_counter.hpp"
#include "graph/function_registry.hpp"

namespace {

// Held in a custom cell: add_to adds to total in place and read_total reads it back.
struct Accumulator {
  std::int64_t total = 0;
};
// A second held type, used only so that a mismatch message can name a cell holding the wrong type.
struct Other {};

// A named function rather than a lambda, showing that ARVEX_KERNEL takes both.
std::int32_t add_i32(std::int32_t a, std::int32_t b) { return a + b; }

}  // namespace

// These specialisations give the names used in mismatch messages, e.g. "test::Accumulator" in
// "expected a cell holding test::Accumulator".
template <>
struct arvex::HeldTypeName<Accumulator> {
  static constexpr const char* value = "test::Accumulator";
};
template <>
struct arvex::HeldTypeName<Other> {
  static constexpr const char* value = "test::Other";
};

// Each registration is found by function_registry::lookup under its string. The callable's own
// parameter types decide which arguments are accepted and how they are converted.
ARVEX_KERNEL("typed.scale", [](float x, float gain) { return x * gain; });
ARVEX_KERNEL("typed.add_i32", add_i32);
// Per the cases below, the signed parameter takes I64 or Isize and the unsigned one U64 or Usize,
// but U64 is rejected for the signed one.
ARVEX_KERNEL("typed.widen", [](std::int64_t a, std::uint64_t b) { return static_cast<double>(a) + static_cast<double>(b); });
ARVEX_KERNEL("typed.negate", [](bool b) { return !b; });
ARVEX_KERNEL("typed.rotate", [](std::complex<float> z) { return z * std::complex<float>(0.0f, 1.0f); });
// A string_view and a const std::string& both read from String values. The result "Hello, Ada" is
// wrapped back as a String.
ARVEX_KERNEL("typed.greet", [](std::string_view who, const std::string& greeting) { return greeting + ", " + std::string(who); });
// A span of const bytes reads a Bytes value. For {1, 2, 3} the sum is 6, returned as U32.
ARVEX_KERNEL("typed.byte_sum", [](std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (const std::uint8_t b : bytes) sum += b;
  return sum;
});
// A span of CmTypes reads a Vec's elements without converting them. A Vec of an I8 and a None
// counts as 2.
ARVEX_KERNEL("typed.count", [](std::span<const arvex::CmTypes> values) { return static_cast<std::uint64_t>(values.size()); });
// A const CmTypes& accepts any value unchecked, and returning it hands back the same value.
ARVEX_KERNEL("typed.echo", [](const arvex::CmTypes& value) { return value; });
// A returned vector of bytes is wrapped as Bytes: n = 2 gives {7, 7}.
ARVEX_KERNEL("typed.bytes_of", [](std::uint8_t n) { return std::vector<std::uint8_t>(n, 7); });
ARVEX_KERNEL("typed.read_total", [](const Accumulator& acc) { return acc.total; });
// A non-const reference writes through the cell. Because the return is void, the result slot stays
// None.
ARVEX_KERNEL("typed.add_to", [](Accumulator& acc, std::int64_t amount) { acc.total += amount; });

namespace arvex {
namespace {

// Calls the registered kernel `name` on `args`; its result, or the message it failed with.
struct Outcome {
  // Stays default-constructed, and so equal to CmTypes::none(), when the lookup fails or the
  // kernel throws.
  CmTypes result;
  std::string error;
};
Outcome call(std::string_view name, const std::vector<CmTypes>& args) {
  // A missing name fails the test and returns the empty outcome, so the empty optional is never
  // called.
  const std::optional<KernelFn> kernel = function_registry::lookup(name);
  EXPECT_TRUE(kernel.has_value()) << name;
  Outcome outcome;
  if (!kernel) return outcome;
  // Only KernelArgumentError is turned into the error text. Any other exception escapes to the
  // test framework.
  try {
    (*kernel)(args.data(), args.size(), &outcome.result);
  } catch (const KernelArgumentError& e) {
    outcome.error = e.what();
  }
  return outcome;
}

TEST(TypedKernel, ConvertsArgumentsAndWrapsResults) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  const struct Case {
    const char* name;
    std::vector<CmTypes> args;
    CmTypes expected;
  } cases[] = {
      {"typed.scale", {CmTypes::make_f32(1.5f), CmTypes::make_f32(2.0f)}, CmTypes::make_f32(3.0f)},
      {"typed.add_i32", {CmTypes::make_i32(2), CmTypes::make_i32(3)}, CmTypes::make_i32(5)},
      // The 64-bit integers read from both widths of each sign.
      {"typed.widen", {CmTypes::make_i64(-2), CmTypes::make_u64(5)}, CmTypes::make_f64(3.0)},
      {"typed.widen", {CmTypes::make_isize(-2), CmTypes::make_usize(5)}, CmTypes::make_f64(3.0)},
      {"typed.negate", {CmTypes::make_bool(false)}, CmTypes::make_bool(true)},
      {"typed.rotate", {CmTypes::make_complex32(C32{1.0f, 0.0f})}, CmTypes::make_complex32(C32{0.0f, 1.0f})},
      {"typed.greet", {CmTypes::make_string("Ada"), CmTypes::make_string("Hello")}, CmTypes::make_string("Hello, Ada")},
      {"typed.byte_sum", {CmTypes::make_bytes(bytes)}, CmTypes::make_u32(6)},
      {"typed.count", {CmTypes::make_vec({CmTypes::make_i8(1), CmTypes::none()})}, CmTypes::make_u64(2)},
      {"typed.echo", {CmTypes::make_string("as is")}, CmTypes::make_string("as is")},
      {"typed.bytes_of", {CmTypes::make_u8(2)}, CmTypes::make_bytes(std::vector<std::uint8_t>{7, 7})},
  };
  for (const Case& c : cases) {
    const Outcome outcome = call(c.name, c.args);
    // An empty error means every argument was accepted.
    EXPECT_EQ(outcome.error, "") << c.name;
    EXPECT_EQ(outcome.result, c.expected) << c.name << ": " << outcome.result.debug_string();
  }
}

TEST(TypedKernel, ObjectsInCellsAreReadAndWrittenInPlace) {
  // The vectors below hold copies of this cell, yet the totals add up across calls. Copies of a
  // cell therefore share one Accumulator.
  const CmTypes cell = CmTypes::make_custom<Accumulator>();
  EXPECT_EQ(call("typed.add_to", {cell, CmTypes::make_i64(40)}).error, "");
  const Outcome added = call("typed.add_to", {cell, CmTypes::make_i64(2)});
  EXPECT_EQ(added.result, CmTypes::none()) << "a void kernel leaves None";
  // 40 from the first call plus 2 from the second gives 42.
  EXPECT_EQ(call("typed.read_total", {cell}).result, CmTypes::make_i64(42));
}

// Kernels run once per task: checking accepted arguments must not build the names it would
// only need for a mismatch (a cell's "a cell holding ..." is longer than any inline string).
TEST(TypedKernel, AnAcceptedCallAllocatesNothing) {
  const CmTypes cell = CmTypes::make_custom<Accumulator>();
  const struct Case {
    const char* name;
    std::vector<CmTypes> args;
  } cases[] = {
      {"typed.add_to", {cell, CmTypes::make_i64(1)}},
      {"typed.read_total", {cell}},
      {"typed.widen", {CmTypes::make_isize(-2), CmTypes::make_usize(5)}},
  };
  for (const Case& c : cases) {
    const std::optional<KernelFn> kernel = function_registry::lookup(c.name);
    ASSERT_TRUE(kernel.has_value()) << c.name;
    CmTypes result;
    // The argument vectors and the result are built before this scope opens, so it counts only
    // what the call itself allocates.
    const test::AllocationScope allocations;
    (*kernel)(c.args.data(), c.args.size(), &result);
    EXPECT_EQ(allocations.count(), 0u) << c.name;
  }
}

TEST(TypedKernel, AMismatchNamesThePositionAndBothTypes) {
  const struct Case {
    const char* name;
    std::vector<CmTypes> args;
    std::string error;
  } cases[] = {
      {"typed.scale", {CmTypes::make_f32(1.0f), CmTypes::make_i32(2)}, "typed.scale: argument 2 is I32, expected F32"},
      {"typed.scale", {CmTypes::make_f32(1.0f)}, "typed.scale: takes 2 arguments, got 1"},
      {"typed.negate", {}, "typed.negate: takes 1 argument, got 0"},
      {"typed.widen", {CmTypes::make_u64(1), CmTypes::make_u64(1)}, "typed.widen: argument 1 is U64, expected I64 or Isize"},
      {"typed.greet", {CmTypes::make_string("a"), CmTypes::none()}, "typed.greet: argument 2 is None, expected String"},
      {"typed.read_total", {CmTypes::make_custom<Other>()},
       "typed.read_total: argument 1 is CustomType holding test::Other, expected a cell holding test::Accumulator"},
      {"typed.add_to", {CmTypes::make_i64(1), CmTypes::make_i64(1)},
       "typed.add_to: argument 1 is I64, expected a cell holding test::Accumulator"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = call(c.name, c.args);
    EXPECT_EQ(outcome.error, c.error) << c.name;
    // A rejected call leaves the result slot at None.
    EXPECT_EQ(outcome.result, CmTypes::none()) << c.name << ": nothing is written on a mismatch";
  }
}

}  // namespace
}  // namespace arvex
