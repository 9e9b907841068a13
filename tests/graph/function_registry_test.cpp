// Kernels register themselves from their own files; graph files reach them by name.
#include <gtest/gtest.h>

#include <algorithm>

#include "graph/function_registry.hpp"

namespace arvex {
namespace {

// Writes only when given exactly one argument; with any other count the result is left as it was.
void double_i32(const CmTypes* args, std::size_t count, CmTypes* result) {
  if (count == 1) *result = CmTypes::make_i32(args[0].get_i32() * 2);
}
ARVEX_REGISTER_KERNEL("test.double_i32", double_i32);

void noop_like(const CmTypes*, std::size_t, CmTypes*) {}

TEST(FunctionRegistry, FindsKernelsRegisteredAnywhereInTheBinary) {
  // "noop" is not registered in this file, yet lookup finds it. Called with two arguments, it
  // overwrites the 7 with none.
  const auto noop = function_registry::lookup("noop");
  ASSERT_TRUE(noop.has_value());
  const CmTypes args[] = {CmTypes::make_i32(1), CmTypes::make_string("ignored")};
  CmTypes result = CmTypes::make_i32(7);
  (*noop)(args, 2, &result);
  EXPECT_EQ(result, CmTypes::none());

  const auto twice = function_registry::lookup("test.double_i32");
  ASSERT_TRUE(twice.has_value());
  (*twice)(args, 1, &result);
  EXPECT_EQ(result, CmTypes::make_i32(2));
}

TEST(FunctionRegistry, NamesMatchExactly) {
  // Lookup neither folds case nor trims spaces, and an empty name finds nothing.
  EXPECT_FALSE(function_registry::lookup("Noop"));
  EXPECT_FALSE(function_registry::lookup("noop "));
  EXPECT_FALSE(function_registry::lookup(""));
  const auto names = function_registry::names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "noop"), names.end());
}

// A kernel library's kernels arrive at start-up with the library's path as their origin; a
// name already taken is refused and the kernel registered first stays.
TEST(FunctionRegistry, KernelsFromALibraryJoinWithTheirOriginAndNeverReplaceOne) {
  ASSERT_TRUE(function_registry::add("test.library_double", double_i32, "/opt/k/libk.so"));
  EXPECT_EQ(function_registry::lookup("test.library_double"), std::optional<KernelFn>(double_i32));

  // The clash fails without replacing the entry. Its message names the library's path and the
  // origin of the kernel already holding the name.
  const auto clash = function_registry::add("test.double_i32", noop_like, "/opt/k/libk.so");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "kernel 'test.double_i32' of /opt/k/libk.so clashes with the kernel of that name from built in");
  EXPECT_EQ(function_registry::lookup("test.double_i32"), std::optional<KernelFn>(double_i32));

  // Entries come sorted by name. origin_of below returns "none" for a name that has no entry.
  const auto entries = function_registry::entries();
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  const auto origin_of = [&](std::string_view name) {
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    return it == entries.end() ? std::string("none") : it->origin;
  };
  EXPECT_EQ(origin_of("noop"), "built in");
  EXPECT_EQ(origin_of("test.double_i32"), "built in");
  EXPECT_EQ(origin_of("test.library_double"), "/opt/k/libk.so");
}

TEST(FunctionRegistryDeathTest, ANameRegisteredTwiceStopsTheProgram) {
  // Unlike add, which returns an error, register_kernel with a taken name ends the program with
  // code 101.
  EXPECT_EXIT(register_kernel("noop", double_i32), testing::ExitedWithCode(101), "kernel registered twice: noop");
}

}  // namespace
}  // namespace arvex
