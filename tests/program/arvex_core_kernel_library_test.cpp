// Kernel libraries given to --dylib, run through the built arvex-core: a library built with the
// SDK adds its kernels, which graph files name like built-in ones and --list-kernels shows with
// the library's path; a library that breaks the contract is refused with a clear message and
// status 1, and a kernel that throws ends the run as a kernel failure. Every process is bounded
// by `timeout`.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process_runner.hpp"
#include "common/row_name.hpp"
#include "common/scratch_dir.hpp"
#include "common/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using arvex::test_support::ProcessResult;
using arvex::test_support::read_text;

constexpr const char* kRunLimitSeconds = "60";

class ArvexCoreKernelLibrary : public ::testing::Test {
 protected:

  // Runs arvex-core with `library` as --dylib on `graph` (written to a file), or with no graph.
  ProcessResult run(const std::string& library, const std::string& graph, std::vector<std::string> options = {}) {
    const fs::path& dir_ = scratch_.path();
    std::vector<std::string> args = {kRunLimitSeconds, ARVEX_CORE_PATH, "--dylib", library, "--workers", "1",
                                     "--system-threads", "1", "--core-offset", "0", "--output", log_path().string()};
    if (!graph.empty()) {
      std::ofstream(dir_ / "graph.json") << graph;
      args.insert(args.end(), {"--json", (dir_ / "graph.json").string()});
    }
    args.insert(args.end(), options.begin(), options.end());
    return arvex::test_support::run_process("/usr/bin/timeout", args);
  }
  fs::path log_path() const { return scratch_.path() / "run.log"; }
  std::string log() const { return read_text(log_path()); }

 private:
  arvex::test_support::ScratchDir scratch_{"arvex_plugin"};
};

// 2 + 3 computed by one library kernel and printed by another, three frames.
constexpr const char* kSumGraph = R"({"nodes": [
  {"name": "add", "function": "plugin_add_i32",
   "args": [{"type": "i32", "value": "2"}, {"type": "i32", "value": "3"}]},
  {"name": "print", "function": "plugin_print_i32",
   "args": [{"type": "$res", "predecessor": {"name": "add", "indexes": "0"}}]}
]})";

TEST_F(ArvexCoreKernelLibrary, GraphsNameTheLibrarysKernelsLikeBuiltInOnes) {
  const ProcessResult result = run(ARVEX_TEST_PLUGIN_LIB, kSumGraph, {"--max-frames", "3"});
  ASSERT_EQ(result.exit_status, 0) << result.err << log();
  EXPECT_EQ(arvex::test_support::occurrences(log(), "plugin sum 5\n"), 3u) << log();
  EXPECT_NE(log().find("kernel library loaded"), std::string::npos) << log();
}

TEST_F(ArvexCoreKernelLibrary, ListKernelsShowsEveryKernelWithItsOriginAndNeedsNoGraph) {
  // The list is standard output, which --output sends to the log file.
  const ProcessResult result = run(ARVEX_TEST_PLUGIN_LIB, "", {"--list-kernels"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::string listed = log();
  const std::string plugin = ARVEX_TEST_PLUGIN_LIB;
  const std::vector<std::string> lines = {"noop                 built in", "plugin_add_i32       " + plugin,
                                          "plugin_throw         " + plugin, "py_call_any_cm       Python bridge"};
  for (const std::string& line : lines) {
    EXPECT_NE(listed.find(line + "\n"), std::string::npos) << line << "\n" << listed;
  }
  // Without a library the program's own kernels are listed all the same.
  const ProcessResult own = run("", "", {"--list-kernels"});
  ASSERT_EQ(own.exit_status, 0) << own.err;
  EXPECT_NE(log().find("noop "), std::string::npos) << log();
  EXPECT_EQ(log().find("plugin_"), std::string::npos) << log();
}

TEST_F(ArvexCoreKernelLibrary, AKernelThatThrowsEndsTheRunAsAKernelFailure) {
  const ProcessResult result = run(ARVEX_TEST_PLUGIN_LIB, R"({"nodes": [{"name": "boom", "function": "plugin_throw", "args": []}]})");
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_NE(result.err.find("Runtime error: kernel 'boom' failed"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("the plugin kernel gave up"), std::string::npos) << result.err;
}

// More libraries come with --kernel-library; their kernels work together in one graph.
TEST_F(ArvexCoreKernelLibrary, KernelsOfSeveralLibrariesWorkTogether) {
  const ProcessResult result = run(ARVEX_TEST_PLUGIN_LIB, R"({"nodes": [
    {"name": "add", "function": "plugin_add_i32", "args": [{"type": "i32", "value": "2"}, {"type": "i32", "value": "3"}]},
    {"name": "twice", "function": "plugin_double", "args": [{"type": "$res", "predecessor": {"name": "add", "indexes": "0"}}]},
    {"name": "print", "function": "plugin_print_i32", "args": [{"type": "$res", "predecessor": {"name": "twice", "indexes": "0"}}]}
  ]})", {"--kernel-library", ARVEX_TEST_PLUGIN_MORE_LIB});
  ASSERT_EQ(result.exit_status, 0) << result.err << log();
  EXPECT_NE(log().find("plugin sum 10\n"), std::string::npos) << log();
}

// A --dylib library without kernels (it may be a Python bridge build) is run with, and said.
TEST_F(ArvexCoreKernelLibrary, ADylibWithoutKernelsIsAcceptedWithAWarning) {
  const ProcessResult result = run(ARVEX_NO_STAMP_LIB, R"({"nodes": [{"name": "n", "function": "noop", "args": []}]})");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(log().find("exports no kernels"), std::string::npos) << log();
}

// A typed kernel given the wrong type fails as a kernel, naming the argument and both types.
TEST_F(ArvexCoreKernelLibrary, ATypedKernelGivenTheWrongTypeFailsAsAKernel) {
  const ProcessResult result = run(ARVEX_TEST_PLUGIN_LIB, R"({"nodes": [{"name": "scaled", "function": "plugin_scale",
    "args": [{"type": "f32", "value": "1.5"}, {"type": "i32", "value": "2"}]}]})");
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_NE(result.err.find("Runtime error: kernel 'scaled' failed"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("plugin_scale: argument 2 is I32, expected F32"), std::string::npos) << result.err;
}

struct RefusedLibrary {
  std::string name;
  std::string library;
  std::string message;  // the whole of standard error
  std::vector<std::string> options = {};
};

class ArvexCoreRefusedLibrary : public ArvexCoreKernelLibrary, public ::testing::WithParamInterface<RefusedLibrary> {};

TEST_P(ArvexCoreRefusedLibrary, IsRefusedBeforeTheGraphWithStatusOne) {
  const ProcessResult result = run(GetParam().library, kSumGraph, GetParam().options);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(result.err, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    ArvexCore, ArvexCoreRefusedLibrary,
    ::testing::Values(
        RefusedLibrary{"OtherKernelAbi", ARVEX_TEST_PLUGIN_OTHER_ABI_LIB,
                       std::string("arvex: kernel library ") + ARVEX_TEST_PLUGIN_OTHER_ABI_LIB +
                           " was built for kernel ABI 999, but this arvex-core has kernel ABI 1; rebuild it against "
                           "this Arvex\n"},
        RefusedLibrary{"NoAbiFunction", ARVEX_TEST_PLUGIN_NO_ABI_LIB,
                       std::string("arvex: kernel library ") + ARVEX_TEST_PLUGIN_NO_ABI_LIB +
                           " exports arvex_register_kernels but not arvex_kernel_abi; build it with the Arvex SDK\n"},
        RefusedLibrary{"KernelNameTaken", ARVEX_TEST_PLUGIN_CLASH_LIB,
                       std::string("arvex: kernel library ") + ARVEX_TEST_PLUGIN_CLASH_LIB + ": kernel 'noop' of " +
                           ARVEX_TEST_PLUGIN_CLASH_LIB + " clashes with the kernel of that name from built in\n"},
        RefusedLibrary{"CannotBeOpened", "/nonexistent/libkernels.so",
                       "arvex: failed to pre-load bridge dylib for ABI check: /nonexistent/libkernels.so: cannot open "
                       "shared object file: No such file or directory\n"},
        RefusedLibrary{"SecondLibraryTakesANameOfTheFirst", ARVEX_TEST_PLUGIN_MORE_LIB,
                       std::string("arvex: kernel library ") + ARVEX_TEST_PLUGIN_MORE_LIB + ": kernel 'plugin_double' of " +
                           ARVEX_TEST_PLUGIN_MORE_LIB + " clashes with the kernel of that name from " +
                           ARVEX_TEST_PLUGIN_MORE_LIB + "\n",
                       {"--kernel-library", ARVEX_TEST_PLUGIN_MORE_LIB}},
        RefusedLibrary{"SecondLibraryWithoutKernels", ARVEX_TEST_PLUGIN_LIB,
                       std::string("arvex: kernel library ") + ARVEX_NO_STAMP_LIB +
                           " exports no arvex_register_kernels; build it with the Arvex SDK\n",
                       {"--kernel-library", ARVEX_NO_STAMP_LIB}},
        RefusedLibrary{"SecondLibraryCannotBeOpened", ARVEX_TEST_PLUGIN_LIB,
                       "arvex: failed to load kernel library /nonexistent/libmore.so: /nonexistent/libmore.so: cannot "
                       "open shared object file: No such file or directory\n",
                       {"--kernel-library", "/nonexistent/libmore.so"}}),
    arvex::test_support::row_name<RefusedLibrary>);

}  // namespace
