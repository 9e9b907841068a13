// Loading graph files: names, literals, factors, offsets, init objects, the network source and
// every load error.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "arvex/register_kernel.hpp"
#include "common/log_capture.hpp"
#include "graph/graph_loader.hpp"
#include "graph/init_objects.hpp"

namespace arvex {
namespace {

// Returns its first argument: shows what an init function was called with.
void echo_first(const CmTypes* args, std::size_t count, CmTypes* result) {
  // Copies the first argument into the result and leaves the result untouched when no argument is
  // given, so the values an initialization stores show exactly what each of its instances was
  // passed.
  if (count > 0) *result = args[0];
}
// Registered under the name that the JSON gives in its "function" field, so the initializations
// below can call it.
ARVEX_REGISTER_KERNEL("test.echo_first", echo_first);

// Throws what is not a std::exception.
void throw_int(const CmTypes* /*args*/, std::size_t /*count*/, CmTypes* /*result*/) { throw 7; }
// Registered so that the error table can check that a thrown int becomes the text "unknown
// exception" and does not escape the loader.
ARVEX_REGISTER_KERNEL("test.throw_int", throw_int);

// Worker count handed to the loader. "$workers" used as a node factor or as an initialization
// argument resolves to this value, as NodeFields and InitializationObjects check.
constexpr std::size_t kWorkers = 4;

// Loads a document that must succeed. On failure it records a non-fatal failure showing the error
// and the document, then returns an empty GraphSpec, so the caller's own size assertions stop the
// test.
GraphSpec load_ok(const std::string& json, std::size_t workers = kWorkers) {
  auto graph_spec = from_json_str(json, workers);
  if (!graph_spec) {
    ADD_FAILURE() << "load failed: " << graph_spec.error() << "\n" << json;
    return {};
  }
  return std::move(graph_spec).value();
}

// A document with the given initializations and nodes (JSON fragments).
std::string doc(const std::string& inits, const std::string& nodes, const std::string& extra = "") {
  // For example, doc("", kSrc) gives {"initializations": [], "nodes": [...]}. The extra text goes
  // straight after the nodes array, so callers start it with a comma, as in ", \"network_config\":
  // {...}".
  return R"({"initializations": [)" + inits + R"(], "nodes": [)" + nodes + "]" + extra + "}";
}

// Source node "src" with four instances and no arguments. Placed first, it gets id 0 and is the
// only initial node in the documents built from it.
const std::string kSrc = R"({"name": "src", "function": "noop", "factor": 4, "args": []})";

// A node "c" with one argument reading "src" at the given index text. The text is inserted
// verbatim, so malformed index strings reach the loader unchanged; the type defaults to $res.
std::string consumer(const std::string& indexes, const std::string& type = "$res") {
  return R"({"name": "c", "function": "noop", "args": [{"type": ")" + type +
         R"(", "predecessor": {"name": "src", "indexes": ")" + indexes + R"("}}]})";
}

TEST(GraphLoader, ExampleGraph) {
  const GraphSpec graph_spec = load_ok(R"({
    "initializations": [{"name": "gain", "args": [{"type": "f32", "value": "0.5"}]}],
    "nodes": [
      {"name": "src", "function": "noop", "factor": 4, "args": []},
      {"name": "scale", "function": "noop", "factor": 4, "args": [
        {"type": "$res", "predecessor": {"name": "src", "indexes": "0"}},
        {"type": "$ref", "value": "gain"}]},
      {"name": "sum", "function": "noop", "args": [
        {"type": "$res", "predecessor": {"name": "scale", "indexes": "0-3"}}]}]})");
  // One initialization yields three object slots: the first two are filled before any
  // initialization with usize 0 and 1, so "gain" lands at index 2.
  ASSERT_EQ(graph_spec.init_objects.size(), 3u);
  EXPECT_EQ(graph_spec.init_objects[0], std::vector<CmTypes>{CmTypes::make_usize(0)});
  EXPECT_EQ(graph_spec.init_objects[1], std::vector<CmTypes>{CmTypes::make_usize(1)});
  EXPECT_EQ(graph_spec.init_objects[2], std::vector<CmTypes>{CmTypes::make_f32(0.5f)});

  const auto& nodes = graph_spec.graph.nodes();
  ASSERT_EQ(nodes.size(), 3u);
  // A $res argument holds the id of its predecessor, here src at 0.
  EXPECT_EQ(nodes[1].args[0].value, CmTypes::make_res(0));
  EXPECT_EQ(nodes[1].args[0].pred->indexes, std::vector<std::int64_t>{0});
  EXPECT_EQ(nodes[1].args[1].value, CmTypes::make_ref(2)) << "a variable stands for its object index";
  EXPECT_FALSE(nodes[1].args[1].pred.has_value());
  // A node without "factor" gets 1.
  EXPECT_EQ(nodes[2].factor, 1u);
  // The predecessor name "scale" resolves to that node's id, 1.
  EXPECT_EQ(nodes[2].args[0].pred->node, 1);
  // The range "0-3" includes both ends, giving four offsets.
  EXPECT_EQ(nodes[2].args[0].pred->indexes, (std::vector<std::int64_t>{0, 1, 2, 3}));
  // src is the only node without arguments, and so the only initial node.
  EXPECT_EQ(graph_spec.graph.initial_nodes(), std::vector<std::uint16_t>{0});
  // src depends on nothing. scale has four instances, each reading one src offset, and counts 4;
  // sum has one instance reading four scale offsets and also counts 4.
  EXPECT_EQ(graph_spec.graph.dependency_count_vec(), (std::vector<std::size_t>{0, 4, 4}));
  // Without "network_config" or "post_nodes" both accessors report absence, not empty values.
  EXPECT_EQ(graph_spec.graph.network_config(), nullptr);
  EXPECT_EQ(graph_spec.graph.post_nodes(), std::nullopt);
}

// Each case loads src plus a consumer that reads src through one index text, then compares the
// offsets produced; n holds the u8 3 used as a named index.
TEST(GraphLoader, PredecessorOffsets) {
  const std::string n3 = R"({"name": "n", "args": [{"type": "u8", "value": "3"}]})";
  const std::string neg = R"({"name": "m", "args": [{"type": "i64", "value": "-1"}]})";
  struct Case {
    std::string indexes;
    std::vector<std::int64_t> offsets;
  };
  // Worked readings: "+2" is 2; "n" is its value 3; "1-n" stops before the variable's value,
  // giving 1 and 2, whereas the literal "1-3" gives 1, 2, 3; "5-2" is empty; "1-3-9" gives the
  // same as "1-3"; list items are trimmed and may carry a sign; "$workers" and "$index" read 1 and
  // 0 here, not the worker count 4.
  const Case cases[] = {
      {"0", {0}},         {"3", {3}},         {"+2", {2}},           {"n", {3}},          {"1-3", {1, 2, 3}},
      {"1-n", {1, 2}},    {"n-4", {3, 4}},    {"5-2", {}},           {"2-2", {2}},        {"1-3-9", {1, 2, 3}},
      {"0, 2 ,5", {0, 2, 5}}, {"-1,0,+1", {-1, 0, 1}}, {"$workers", {1}}, {"$index", {0}},
  };
  for (const auto& c : cases) {
    // Labels each failure with the index text that caused it.
    SCOPED_TRACE(c.indexes);
    // src is node 0 and the consumer is node 1, so the offsets come from the consumer's first
    // argument.
    const GraphSpec graph_spec = load_ok(doc(n3 + "," + neg, kSrc + "," + consumer(c.indexes)));
    ASSERT_EQ(graph_spec.graph.nodes().size(), 2u);
    EXPECT_EQ(graph_spec.graph.nodes()[1].args[0].pred->indexes, c.offsets);
  }
}

// Each case gives node n a single argument, after src and the variable gain, and compares the
// value stored for it.
TEST(GraphLoader, ArgumentValues) {
  struct Case {
    std::string arg;
    CmTypes value;
  };
  // $index and $workers as a $ref give object slots 0 and 1, and gain gives its slot 2. A String
  // keeps its text, and a type with no value gives none. $barrier drops its value and keeps the
  // index text "0". A condition on an argument leaves the parsed value 7 unchanged.
  const Case cases[] = {
      {R"({"type": "usize", "value": "$index"})", CmTypes::make_usize(0)},
      {R"({"type": "$ref", "value": "$index"})", CmTypes::make_ref(0)},
      {R"({"type": "$ref", "value": "$workers"})", CmTypes::make_ref(1)},
      {R"({"type": "$ref", "value": "gain"})", CmTypes::make_ref(2)},
      {R"({"type": "f64", "value": "2.5"})", CmTypes::make_f64(2.5)},
      {R"({"type": "String", "value": "later"})", CmTypes::make_string("later")},
      {R"({"type": "None"})", CmTypes::none()},
      {R"({"type": "i32"})", CmTypes::none()},
      {R"({"type": "$dep", "predecessor": {"name": "src", "indexes": "0"}})", CmTypes::make_dep(0)},
      {R"({"type": "$barrier", "value": "ignored", "predecessor": {"name": "src", "indexes": "0"}})", CmTypes::make_barrier("0")},
      {R"({"type": "i32", "value": "7", "condition": {"operation": "Gt", "value": "3", "value_type": "i32"}})", CmTypes::make_i32(7)},
  };
  // gain is the only initialization, so its object sits at slot 2.
  const std::string gain = R"({"name": "gain", "args": [{"type": "f32", "value": "0.5"}]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // src comes first, so the node under test always has id 1.
    const GraphSpec graph_spec = load_ok(doc(gain, kSrc + R"(, {"name": "n", "function": "noop", "args": [)" + c.arg + "]}"));
    ASSERT_EQ(graph_spec.graph.nodes().size(), 2u);
    // On a mismatch the stored value is printed through debug_string.
    EXPECT_EQ(graph_spec.graph.nodes()[1].args[0].value, c.value) << graph_spec.graph.nodes()[1].args[0].value.debug_string();
  }
}

TEST(GraphLoader, NodeFields) {
  // g holds the u16 2, which is used both as the group_size and as a group_by name.
  const GraphSpec graph_spec = load_ok(doc(R"({"name": "g", "args": [{"type": "u16", "value": "2"}]})", kSrc + R"(,
      {"name": "full", "function": "kernel.x", "factor": "$workers", "group_size": "g", "priority": "high",
       "use_workers": "0-1", "loop": {"name": "l", "factor": 3},
       "loop_args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0", "group_by": "g"}}],
       "condition": {"operation": "Neq", "value": "5", "value_type": "u8", "function": "cond.fn",
                     "args": [{"type": "bool", "value": "true"}]},
       "args": [{"type": "$barrier", "predecessor": {"name": "src", "indexes": "0-3", "group_by": 2}}]},
      {"name": "h", "function": "noop", "priority": "HIGH", "use_workers": " 4 ", "args": []},
      {"name": "l", "function": "noop", "priority": "low", "args": []})"));
  const Node& n = graph_spec.graph.nodes()[1];
  EXPECT_EQ(n.name, "full");
  EXPECT_EQ(n.function, "kernel.x");
  // "$workers" as a factor resolves to the worker count, 4.
  EXPECT_EQ(n.factor, kWorkers);
  // The group_size "g" names a variable and takes its value, 2.
  EXPECT_EQ(n.group_size, 2u);
  EXPECT_EQ(n.priority, Priority::High);
  // A range such as "0-1" and a count such as " 4 " (trimmed) print in different forms: "workers
  // 0-1" and "4 workers".
  EXPECT_EQ(n.use_workers->to_string(), "workers 0-1");
  ASSERT_TRUE(n.loop);
  EXPECT_EQ(n.loop->name, "l");
  EXPECT_EQ(n.loop->factor, 3u);
  ASSERT_TRUE(n.loop_args);
  // A group_by given as a variable name resolves to its value 2, the same as the literal 2 used in
  // args.
  EXPECT_EQ((*n.loop_args)[0].pred->group_by, 2u);
  ASSERT_TRUE(n.condition);
  EXPECT_EQ(n.condition->op, CondOp::Neq);
  // The condition value is parsed with its value_type, so "5" becomes a u8.
  EXPECT_EQ(n.condition->value, CmTypes::make_u8(5));
  EXPECT_EQ(n.condition->function, "cond.fn");
  EXPECT_EQ(n.condition->args[0].value, CmTypes::make_bool(true));
  EXPECT_EQ(n.args[0].pred->group_by, 2u);
  // Only "full" has a condition, so it alone is a condition node.
  EXPECT_EQ(graph_spec.graph.condition_nodes(), std::set<std::uint16_t>{1});
  // A priority name that does not match falls back to Normal; the load does not fail.
  EXPECT_EQ(graph_spec.graph.nodes()[2].priority, Priority::Normal) << "priority names are exact";
  EXPECT_EQ(graph_spec.graph.nodes()[2].use_workers->to_string(), "4 workers");
  EXPECT_EQ(graph_spec.graph.nodes()[3].priority, Priority::Low);
}

// The "$workers" factor follows the worker count passed to the loader, here 7 and not kWorkers.
TEST(GraphLoader, WorkersFactor) {
  const GraphSpec graph_spec = load_ok(doc("", R"(
      {"name": "a", "function": "noop", "factor": "$workers", "args": []})"),
                                 7);
  EXPECT_EQ(graph_spec.graph.nodes()[0].factor, 7u);
}

// A repeated name would silently redirect every later reference to the second node.
TEST(GraphLoader, RepeatedNodeNamesAreRefused) {
  auto loaded = from_json_str(doc("", R"(
      {"name": "a", "function": "noop", "args": []},
      {"name": "b", "function": "noop", "args": []},
      {"name": "a", "function": "noop", "factor": 2, "args": []})"),
                              1);
  ASSERT_FALSE(loaded);
  // The error names both ids that share the name: the first use and the repeat.
  EXPECT_EQ(loaded.error(), "Node name 'a' is used by nodes 0 and 2; node names must be unique");
}

// After the two leading slots, each initialization takes the next slot in file order: the first
// "three" is at 2 and the second "three" is at 10, giving 11 in all.
TEST(GraphLoader, InitializationObjects) {
  const GraphSpec graph_spec = load_ok(doc(R"(
      {"name": "three", "factor": 3, "args": [{"type": "f64", "value": "2.5"}]},
      {"name": "nothing", "factor": 2, "function": "noop", "args": [{"type": "i32", "value": "1"}]},
      {"name": "idx", "factor": 3, "function": "test.echo_first", "args": [{"type": "usize", "value": "$index"}]},
      {"name": "wk", "function": "test.echo_first", "args": [{"type": "usize", "value": "$workers"}]},
      {"name": "copy", "factor": 2, "function": "test.echo_first", "args": [{"type": "f64", "value": "three"}]},
      {"name": "lit", "function": "test.echo_first", "args": [{"type": "String", "value": "later"}]},
      {"name": "sized", "factor": "idx", "args": [{"type": "char", "value": "x"}]},
      {"name": "later", "args": [{"type": "u8", "value": "1"}]},
      {"name": "three", "args": [{"type": "u8", "value": "9"}]})",
                                     R"({"name": "n", "function": "noop", "factor": "three", "args": []})"));
  const InitObjects& o = graph_spec.init_objects;
  ASSERT_EQ(o.size(), 11u);
  // Without a function, the literal is repeated once per instance: three copies for factor 3.
  EXPECT_EQ(o[2], std::vector<CmTypes>(3, CmTypes::make_f64(2.5)));
  // noop leaves each of its two results as none.
  EXPECT_EQ(o[3], std::vector<CmTypes>(2, CmTypes::none()));
  // $index in an initialization argument is the instance number, so echo_first returns 0, 1 and 2.
  EXPECT_EQ(o[4], (std::vector<CmTypes>{CmTypes::make_usize(0), CmTypes::make_usize(1), CmTypes::make_usize(2)}));
  // $workers in an initialization argument is the worker count, unlike its reading as a
  // predecessor index.
  EXPECT_EQ(o[5], std::vector<CmTypes>{CmTypes::make_usize(kWorkers)});
  EXPECT_EQ(o[6], std::vector<CmTypes>(2, CmTypes::make_f64(2.5))) << "a variable gives its first value";
  EXPECT_EQ(o[7], std::vector<CmTypes>{CmTypes::make_string("later")}) << "a later initialization is no variable yet";
  EXPECT_TRUE(o[8].empty()) << "the factor 'idx' reads the first value, 0";
  EXPECT_EQ(graph_spec.graph.nodes()[0].factor, 9u) << "the second 'three' replaces the first for later lookups";
}

// addr and fp take slots 2 and 3, and the network configuration names both by variable.
TEST(GraphLoader, NetworkSourceNode) {
  const GraphSpec graph_spec = load_ok(doc(R"({"name": "addr", "args": [{"type": "String", "value": "127.0.0.1"}]},
                                        {"name": "fp", "args": [{"type": "u32", "value": "16"}]})",
                                     R"({"name": "rx", "function": "noop", "factor": "fp",
                                         "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "0"}}]})",
                                     R"(, "network_config": {"socket_type": "Udp", "num_sockets": 2, "packet_length": 64,
                                         "frame_packets": "fp", "address": "addr", "start_port": 9000,
                                         "extract_packet_func": "noop", "id_function": "not.registered",
                                         "index_function": {"function": "noop", "args": [{"type": "usize", "value": "3"}]}})"));
  // The file lists one node, yet there are two: the network source is inserted ahead of it.
  const auto& nodes = graph_spec.graph.nodes();
  ASSERT_EQ(nodes.size(), 2u);
  // The network source takes id 0, which moves rx to 1.
  EXPECT_EQ(nodes[0].id, 0);
  EXPECT_EQ(nodes[0].name, "$network");
  EXPECT_EQ(nodes[0].function, "");
  // Its factor is frame_packets, read from fp as 16.
  EXPECT_EQ(nodes[0].factor, 16u);
  EXPECT_TRUE(nodes[0].args.empty());
  EXPECT_EQ(nodes[1].id, 1);
  // The predecessor name "$network" resolves to id 0.
  EXPECT_EQ(nodes[1].args[0].value, CmTypes::make_res(0));
  EXPECT_EQ(graph_spec.graph.initial_nodes(), std::vector<std::uint16_t>{}) << "the network source is never an initial node";

  const GraphNetworkConfig& net = *graph_spec.graph.network_config();
  // address "addr" is a variable name, so it resolves to that variable's String value.
  EXPECT_EQ(net.address, "127.0.0.1");
  EXPECT_EQ(net.num_sockets, 2u);
  EXPECT_EQ(net.packet_length, 64u);
  EXPECT_EQ(net.frame_packets, 16u);
  // buffer_depth is absent from the file and defaults to 128.
  EXPECT_EQ(net.buffer_depth, 128u);
  EXPECT_EQ(net.start_port, 9000u);
  // extract_packet_func names "noop", which is registered, so the function is present.
  EXPECT_TRUE(net.extract_packet_func.has_value());
  EXPECT_FALSE(net.id_function.has_value()) << "an unregistered name leaves the function absent";
  EXPECT_TRUE(net.index_function.has_value());
  ASSERT_TRUE(net.index_args);
  // index_function arguments are parsed like node arguments.
  EXPECT_EQ((*net.index_args)[0].value, CmTypes::make_usize(3));
}

TEST(GraphLoader, LiteralAddressWithoutVariable) {
  // This address names no variable, so its text is used as is. socket_type "UDP" is accepted in
  // upper case, as "Udp" and "udp" are elsewhere, while "tcp" is refused.
  const GraphSpec graph_spec = load_ok(doc("", "", R"(, "network_config": {"socket_type": "UDP", "num_sockets": 1,
      "packet_length": 8, "frame_packets": 1, "buffer_depth": 4, "address": "0.0.0.0", "start_port": 1,
      "extract_packet_func": "a", "id_function": "b", "index_function": {"function": "c", "args": []}})"));
  EXPECT_EQ(graph_spec.graph.network_config()->address, "0.0.0.0");
  // An explicit buffer_depth replaces the default 128.
  EXPECT_EQ(graph_spec.graph.network_config()->buffer_depth, 4u);
}

TEST(GraphLoader, PostNodesSeeEveryNodeAndAreNotPredecessors) {
  const GraphSpec graph_spec = load_ok(doc("", kSrc + R"(, {"name": "last", "function": "noop", "args": []})",
                                     R"(, "post_nodes": [
      {"name": "p0", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "last", "indexes": "0"}}]},
      {"name": "p1", "function": "noop", "args": []}])"));
  ASSERT_TRUE(graph_spec.graph.post_nodes());
  const auto& post = *graph_spec.graph.post_nodes();
  ASSERT_EQ(post.size(), 2u);
  // Post nodes are numbered from 0 on their own, apart from the main nodes.
  EXPECT_EQ(post[0].id, 0);
  EXPECT_EQ(post[1].id, 1);
  // A post node can read a main node by name; "last" has id 1.
  EXPECT_EQ(post[0].args[0].pred->node, 1);
  // src has no consumers in the main graph, and the post nodes' predecessors add none.
  EXPECT_TRUE(graph_spec.graph.successors().empty()) << "post nodes add no edges";

  // A post node naming an earlier post node fails, because only main node names resolve.
  const auto unknown = from_json_str(doc("", kSrc, R"(, "post_nodes": [
      {"name": "p0", "function": "noop", "args": []},
      {"name": "p1", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "p0", "indexes": "0"}}]}])"),
                                     kWorkers);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown predecessor node 'p0'") << "post-node names are never entered";
}

// One expected failure: a label for the trace, the whole document and the exact error text.
struct ErrorCase {
  const char* name;
  std::string json;
  std::string error;
};

std::vector<ErrorCase> error_cases() {
  // s holds text, so it is a variable without a number.
  const std::string s = R"({"name": "s", "args": [{"type": "String", "value": "text"}]})";
  // neg holds a negative number, which indexes, factors and addresses reject.
  const std::string neg = R"({"name": "neg", "args": [{"type": "i32", "value": "-2"}]})";
  // z has factor 0, so it is a variable that holds no values.
  const std::string empty = R"({"name": "z", "factor": 0, "args": [{"type": "u8", "value": "1"}]})";
  // Valid apart from socket_type "tcp".
  const std::string net = R"(, "network_config": {"socket_type": "tcp", "num_sockets": 1, "packet_length": 8,
      "frame_packets": 1, "address": "a", "start_port": 1, "extract_packet_func": "a", "id_function": "b",
      "index_function": {"function": "c", "args": []}})";
  // Valid socket type, but address names the i32 variable neg and not a string.
  const std::string net_bad_address = R"(, "network_config": {"socket_type": "udp", "num_sockets": 1, "packet_length": 8,
      "frame_packets": 1, "address": "neg", "start_port": 1, "extract_packet_func": "a", "id_function": "b",
      "index_function": {"function": "c", "args": []}})";
  // A node n with no arguments, with the given fields appended after "args".
  const auto node_with = [](const std::string& fields) {
    return R"({"name": "n", "function": "noop", "args": [])" + fields + "}";
  };
  // Worth noting: a predecessor listed later is unknown because names resolve in file order; "-1"
  // alone reads as a range with an empty start; "0-99999999999" exceeds the 16777216-offset limit;
  // "init too large" asks for 100000000 values against the same limit for initializations.
  return {
      {"reader error", R"({"initializations": []})", "missing field `nodes` at line 1 column 23"},
      {"predecessor listed later",
       doc("", R"({"name": "a", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "b", "indexes": "0"}}]},
                 {"name": "b", "function": "noop", "args": []})"),
       "Unknown predecessor node 'b'"},
      {"bad list item", doc("", kSrc + "," + consumer("0,x")), "Invalid index 'x' in predecessor 'src'"},
      {"bad list item trimmed", doc("", kSrc + "," + consumer("0, 1.5 ")), "Invalid index '1.5' in predecessor 'src'"},
      {"unknown range start", doc("", kSrc + "," + consumer("x-3")), "Invalid range start 'x' in predecessor 'src'"},
      {"negative single offset is a range", doc("", kSrc + "," + consumer("-1")), "Invalid range start '' in predecessor 'src'"},
      {"unknown range end", doc("", kSrc + "," + consumer("1-y")), "Invalid range end 'y' in predecessor 'src'"},
      {"range start without number", doc(s, kSrc + "," + consumer("s-3")), "Range start 's' is not a valid non-negative integer"},
      {"range end without number", doc(neg, kSrc + "," + consumer("0-neg")), "Range end 'neg' is not a valid non-negative integer"},
      {"unknown single index", doc("", kSrc + "," + consumer("q")), "Invalid index 'q' in predecessor 'src'"},
      {"single index without number", doc(s, kSrc + "," + consumer("s")), "Index ref 's' is not a valid non-negative integer"},
      {"range too long", doc("", kSrc + "," + consumer("0-99999999999")),
       "Range '0-99999999999' in predecessor 'src' names more than 16777216 offsets"},
      {"empty variable as index", doc(empty, kSrc + "," + consumer("z")), "Variable 'z' holds no values (its factor is 0)"},
      {"argument type for a predecessor", doc("", kSrc + "," + consumer("0", "i33")), "Unable to parse type 'i33' with value '0'"},
      {"argument literal", doc("", R"({"name": "n", "function": "noop", "args": [{"type": "u8", "value": "300"}]})"),
       "invalid u8: '300'"},
      {"argument condition operation",
       doc("", R"({"name": "n", "function": "noop", "args": [{"type": "i32", "value": "1",
                   "condition": {"operation": "eq", "value": "1", "value_type": "i32"}}]})"),
       "Invalid condition operation 'eq'"},
      {"argument condition value",
       doc("", R"({"name": "n", "function": "noop", "args": [{"type": "i32", "value": "1",
                   "condition": {"operation": "Eq", "value": "x", "value_type": "i32"}}]})"),
       "invalid i32: 'x'"},
      {"node condition operation",
       doc("", node_with(R"(, "condition": {"operation": "Ge", "value": "1", "value_type": "i32", "function": "f", "args": []})")),
       "Invalid condition operation 'Ge'"},
      {"node condition value",
       doc("", node_with(R"(, "condition": {"operation": "Lt", "value": "x", "value_type": "i32", "function": "f", "args": []})")),
       "Failed to parse condition value 'x': invalid i32: 'x'"},
      {"use_workers", doc("", node_with(R"(, "use_workers": "abc")")),
       "Invalid use_workers spec 'abc': Invalid use_workers format 'abc'. Expected count (e.g., '4') or range (e.g., '0-7')"},
      {"use_workers range", doc("", node_with(R"(, "use_workers": "3-1")")), "Invalid use_workers spec '3-1': Invalid range '3-1': start 3 > end 1"},
      {"group_size 0", doc("", node_with(R"(, "group_size": 0)")), "Node 'n' has a group_size of 0; it must be at least 1"},
      {"factor names no variable", doc("", node_with(R"(, "factor": "3")")), "Variable '3' not found or does not contain a number"},
      {"factor variable without number", doc(s, node_with(R"(, "factor": "s")")), "Variable 's' found but does not contain a valid number"},
      {"factor from a negative number", doc(neg, node_with(R"(, "factor": "neg")")), "Variable 'neg' found but does not contain a valid number"},
      {"factor from an empty object", doc(empty, node_with(R"(, "factor": "z")")), "Variable 'z' holds no values (its factor is 0)"},
      {"loop factor", doc("", node_with(R"(, "loop": {"name": "l", "factor": "nope"})")), "Variable 'nope' not found or does not contain a number"},
      {"socket type", doc("", "", net), "Unsupported socket type 'tcp'. Only 'udp' is currently supported."},
      {"network address not text", doc(neg, "", net_bad_address), "Network address must be a String type in init_objects"},
      {"init function missing", doc(R"({"name": "i", "function": "nope", "args": []})", ""), "Function 'nope' not found in registry"},
      {"init literal",
       doc(R"({"name": "i", "args": [{"type": "i32", "value": "x"}]})", ""),
       "No init function for type 'i32' with value 'x': invalid i32: 'x'. Create an init function to handle this type."},
      {"init function argument literal",
       doc(R"({"name": "i", "function": "noop", "args": [{"type": "bool", "value": "yes"}]})", ""),
       "No init function for type 'bool' with value 'yes': invalid bool: 'yes'. Create an init function to handle this type."},
      {"init function that throws", doc(R"({"name": "i", "function": "packet_payload", "args": []})", ""),
       "Init function 'packet_payload' of 'i' failed at instance 0: packet_payload: expected a Bytes argument, got none"},
      {"init function that throws no std::exception", doc(R"({"name": "i", "function": "test.throw_int", "args": []})", ""),
       "Init function 'test.throw_int' of 'i' failed at instance 0: unknown exception"},
      {"init without value", doc(R"({"name": "i", "args": []})", ""),
       "Initialization 'i' has neither a function nor an argument to take its value from"},
      {"init too large", doc(R"({"name": "i", "factor": 100000000, "args": [{"type": "u8", "value": "1"}]})", ""),
       "Initialization 'i' asks for 100000000 values; at most 16777216 are supported in all initializations, "
       "16777216 are left"},

  };
}

// Every case must fail, and with exactly the expected text.
TEST(GraphLoaderErrors, Table) {
  for (const auto& c : error_cases()) {
    SCOPED_TRACE(c.name);
    const auto graph_spec = from_json_str(c.json, kWorkers);
    ASSERT_FALSE(graph_spec) << c.json;
    EXPECT_EQ(graph_spec.error(), c.error);
  }
}

TEST(GraphLoaderErrors, TooManyNodes) {
  std::string nodes;
  // Builds 65536 nodes, n0 to n65535, with a comma before each one after the first; the doubled
  // braces are literal braces in the fmt pattern.
  for (int i = 0; i < 65536; ++i) nodes += fmt::format(R"({}{{"name":"n{}","function":"noop","args":[]}})", i ? "," : "", i);
  const std::string net = R"(, "network_config": {"socket_type": "udp", "num_sockets": 1, "packet_length": 8,
      "frame_packets": 1, "address": "a", "start_port": 1, "extract_packet_func": "a", "id_function": "b",
      "index_function": {"function": "c", "args": []}})";
  EXPECT_TRUE(from_json_str(doc("", nodes), kWorkers)) << "65536 nodes fit 16-bit ids";
  // The network source adds one node, making 65537, one past the limit.
  const auto graph_spec = from_json_str(doc("", nodes, net), kWorkers);
  ASSERT_FALSE(graph_spec);
  EXPECT_EQ(graph_spec.error(), "The graph has 65537 nodes; at most 65536 are supported");
}

// The limits hold for a whole file, not for one line at a time: small limits here, so that
// nothing large is built.
TEST(GraphLoaderLimits, InitValuesAreCountedAcrossInitializations) {
  // An initialization with the given name and factor, repeating the literal u8 1, with no
  // function.
  const auto init = [](std::string name, std::uint64_t factor) {
    return InitJson{std::move(name), Factor{factor}, {ArgInit{"u8", "1"}}, std::nullopt};
  };
  VariableTable variables;
  InitObjects objects;
  // Budget of 5: a takes 3 and b takes 1, leaving 1, so c's request for 2 values is refused.
  const auto built = build_init_objects({init("a", 3), init("b", 1), init("c", 2)}, variables, objects, kWorkers, 5);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Initialization 'c' asks for 2 values; at most 5 are supported in all initializations, 1 are left");
  // objects starts empty here, so its two entries are a and b; the refused c adds none.
  EXPECT_EQ(objects.size(), 2u) << "a and b fit";
}

TEST(GraphLoaderLimits, OffsetsAreCountedAcrossArguments) {
  const InitObjects objects;
  const VariableTable variables;
  const NodeNameMap node_ids{{"src", 0}};
  // A budget of five offsets, shared by every parse_arg call through context, as the changing
  // offsets.left shows.
  OffsetBudget offsets{5};
  const LoadContext context{objects, variables, node_ids, kWorkers, offsets};
  // A $res argument reading src at the given index text, with no group_by.
  const auto reads = [](std::string indexes) {
    ArgJson json;
    json.type = "$res";
    json.predecessor = PredJson{"src", std::move(indexes), std::nullopt};
    return json;
  };
  ASSERT_TRUE(parse_arg(reads("0-2"), context));
  // "0-2" used three offsets, leaving two.
  EXPECT_EQ(offsets.left, 2u);
  // Three offsets are needed and two are left; the budget stays at two, as the next call shows.
  const auto refused = parse_arg(reads("0,1,2"), context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Predecessor 'src' reads 3 offsets; at most 5 are supported in all the graph's arguments, 2 are left");
  EXPECT_TRUE(parse_arg(reads("1,0"), context)) << "what is left can still be used";
}

TEST(GraphLoaderFiles, MissingFile) {
  const auto graph_spec = from_json("/nonexistent/graph.json", kWorkers);
  ASSERT_FALSE(graph_spec);
  // The error gives the path and the system's reason.
  EXPECT_EQ(graph_spec.error(), "Cannot open graph file '/nonexistent/graph.json': No such file or directory");
}

TEST(GraphLoaderFiles, BundledExamplesLoad) {
  int loaded = 0;
  // Every .json file in ARVEX_EXAMPLES_DIR must load with kWorkers.
  for (const auto& entry : std::filesystem::directory_iterator(ARVEX_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().string());
    const auto graph_spec = from_json(entry.path().string(), kWorkers);
    EXPECT_TRUE(graph_spec) << graph_spec.error();
    ++loaded;
  }
  // Keeps an empty or wrong directory from passing with nothing loaded.
  EXPECT_GT(loaded, 0);
}

using GraphLoaderLog = test_support::LogCaptureTest;

// The first load has no network config and one post node, so the log must show the skip message
// and the post-node line.
TEST_F(GraphLoaderLog, ReportsWhatItBuilds) {
  (void)load_ok(doc(R"({"name": "gain", "args": [{"type": "f32", "value": "0.5"}]})", kSrc,
                    R"(, "post_nodes": [{"name": "flush", "function": "noop", "args": []}])"));
  const std::string text = logged();
  for (const char* expected : {"arvex_core::debug: Initializing object: gain",
                               "arvex_core::debug: no network_config found, skipping network receiver setup",
                               "arvex_core::debug: Adding initial node: src with id 0 and factor 4",
                               "arvex_core::debug: Adding post-node: flush"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n--- in ---\n" << text;
  }
  // Clears the capture, so the next check sees only the second load's lines.
  clear_log();
  (void)load_ok(doc("", "", R"(, "network_config": {"socket_type": "udp", "num_sockets": 2, "packet_length": 8,
      "frame_packets": 1, "address": "10.0.0.1", "start_port": 5000, "extract_packet_func": "ex", "id_function": "b",
      "index_function": {"function": "c", "args": []}})"));
  // The summary line shows buffer_depth=128, the default, because the file gives none.
  EXPECT_TRUE(logged("INFO arvex_core::graph_gen: network configuration parsed socket_type=udp num_sockets=2 "
                     "packet_length=8 buffer_depth=128 address=10.0.0.1 start_port=5000 extract_packet_func=ex"))
      << logged();
}

// A misspelt key is ignored like any unknown one, but not silently.
TEST_F(GraphLoaderLog, WarnsOnceForEachUnknownKey) {
  (void)load_ok(R"({"nodes": [{"name": "a", "function": "noop", "factr": 4, "args": []}]})");
  // The warning gives the key's position in the one-line document.
  EXPECT_TRUE(logged("WARN arvex_core::graph_gen: Unknown key `factr` at line 1 column 52 ignored")) << logged();
}

}  // namespace
}  // namespace arvex
