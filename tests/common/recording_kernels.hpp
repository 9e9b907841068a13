#pragma once
// Kernels that write down every call they get, for tests that judge the engine by what its
// kernels saw, and the helpers around them: expected calls, hand-built graphs of these kernels,
// built runtimes, and a fixture that resets the calls and the log per test. The kernels are
// registered as "engine.times_ten", "engine.add_one", "engine.sum", "engine.mark",
// "engine.echo" and "engine.throw_at_one" by the arvex_test_recording_kernels library.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.hpp"
#include "common/runtime_fixture.hpp"

namespace arvex::test {

// A call's arguments: usize arguments by value, others as kNone or kOther.
using CallArgs = std::vector<std::uint64_t>;
inline constexpr std::uint64_t kNone = 999'999;
inline constexpr std::uint64_t kOther = 888'888;

// One kernel call as the kernels saw it.
struct Call {
  std::string kernel;
  CallArgs args;

  friend bool operator==(const Call&, const Call&) = default;
  friend auto operator<=>(const Call&, const Call&) = default;
};

inline void PrintTo(const Call& call, std::ostream* os) {
  *os << call.kernel << '(';
  for (std::size_t i = 0; i < call.args.size(); ++i) *os << (i == 0 ? "" : ", ") << call.args[i];
  *os << ')';
}

// Every call since the last forget_calls(), in the order the kernels ran. Thread-safe.
std::vector<Call> recorded();
void forget_calls();

// Ten times its first argument.
void times_ten(const CmTypes* args, std::size_t count, CmTypes* result);
// One more than its last argument.
void add_one(const CmTypes* args, std::size_t count, CmTypes* result);
// The sum of its usize arguments.
void sum(const CmTypes* args, std::size_t count, CmTypes* result);
// Returns None.
void mark(const CmTypes* args, std::size_t count, CmTypes* result);
// The condition function: its first argument, unrecorded so that conditions add no calls.
void echo(const CmTypes* args, std::size_t count, CmTypes* result);
// Throws for instance 1 (its first argument).
void throw_at_one(const CmTypes* args, std::size_t count, CmTypes* result);

inline std::vector<Call> sorted(std::vector<Call> list) {
  std::sort(list.begin(), list.end());
  return list;
}

inline std::vector<Call> calls_of(const std::string& kernel) {
  std::vector<Call> out;
  for (Call& call : recorded()) {
    if (call.kernel == kernel) out.push_back(std::move(call));
  }
  return out;
}

inline std::uint64_t usize_of(const CmTypes& value) { return value.is(CmTag::Usize) ? value.get_usize() : 0; }
inline CmTypes usize(std::uint64_t v) { return CmTypes::make_usize(v); }
inline Call call(std::string kernel, CallArgs args) { return Call{std::move(kernel), std::move(args)}; }

// `kernel` called once for each instance i < `instances` with args_of(i).
template <class ArgsOf>
std::vector<Call> each(const char* kernel, std::size_t instances, ArgsOf args_of) {
  std::vector<Call> out;
  for (std::uint64_t i = 0; i < instances; ++i) out.push_back(call(kernel, args_of(i)));
  return out;
}

inline std::vector<Call> concat(std::initializer_list<std::vector<Call>> pieces) {
  std::vector<Call> out;
  for (const std::vector<Call>& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// What `frames` frames of `per_frame` record, sorted.
inline std::vector<Call> repeated(const std::vector<Call>& per_frame, std::size_t frames) {
  std::vector<Call> out;
  for (std::size_t f = 0; f < frames; ++f) out.insert(out.end(), per_frame.begin(), per_frame.end());
  return sorted(std::move(out));
}

inline Node kernel_node(std::uint16_t id, std::string name, std::string function, std::size_t factor,
                        std::vector<Arg> args) {
  Node n = node(id, std::move(name), factor, std::move(args));
  n.function = std::move(function);
  return n;
}

// The node runs an instance only when node 0's result for that instance compares to `value`.
// Condition arguments make no edge: the node needs one of its own to node 0, or it is an
// initial node and runs unconditionally.
inline Node gated(Node n, CondOp op, CmTypes value) {
  n.condition = NodeCondition{op, std::move(value), "engine.echo", {res(0)}};
  return n;
}

// Node 0's result for the instance, read only to decide whether the instance runs.
inline Arg res_of_source_if(CondOp op, CmTypes value) {
  Arg arg = res(0);
  arg.condition = ArgCondition{op, std::move(value)};
  return arg;
}

// Init objects 0 and 1 stand behind $index and $workers; `objects` follow from ref(2) on.
inline GraphCompiled compile_nodes(std::vector<Node> nodes, std::vector<Node> post = {}, InitObjects objects = {}) {
  GraphSpec graph_spec;
  for (Node& n : nodes) graph_spec.graph.add_node(std::move(n));
  for (Node& n : post) graph_spec.graph.add_post_node(std::move(n));
  graph_spec.init_objects = {{usize(0)}, {usize(1)}};
  for (std::vector<CmTypes>& object : objects) graph_spec.init_objects.push_back(std::move(object));
  return compile(std::move(graph_spec), [](const std::optional<WorkerRangeSpec>&) { return kGlobalWorkerGroup; });
}

inline ArvexRt runtime_of(ArvexRtBuilder builder) {
  auto built = build(std::move(builder));
  EXPECT_TRUE(built.has_value()) << built.error();
  return std::move(built).value();
}

inline std::uint64_t spawned(const ArvexRt& rt) { return rt.shared()->exec.scheduler->total_spawned(); }

inline std::size_t frames_completed(const ArvexRt& rt) { return rt.shared()->telemetry.frames_completed.load(); }

// Waits until every spawned job has run.
inline void drain(const ArvexRt& rt) {
  const SchedulerImpl& scheduler = *rt.shared()->exec.scheduler;
  EXPECT_TRUE(eventually([&] { return scheduler.total_completed() == scheduler.total_spawned(); }));
}

// A run that stops early (a failure, a limit) returns while jobs it dispatched may still be
// queued; they hold the run's state and call their kernels later. Waiting for them keeps their
// calls out of the next case.
inline Expected<void, std::string> run_settled(const ArvexRt& rt, std::optional<RunPredicate> until = std::nullopt) {
  Expected<void, std::string> outcome = until ? rt.run_until(std::move(*until)) : rt.run();
  drain(rt);
  return outcome;
}

// Recorded calls and the log are reset per test. Logs are read only once the runtime is gone:
// its workers may still be writing debug lines until then.
class EngineTest : public test_support::LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    forget_calls();
  }
  void TearDown() override {
    forget_calls();
    LogCaptureTest::TearDown();
  }
};

}  // namespace arvex::test
