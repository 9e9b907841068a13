/*
 * Turns a node's prepared arguments into the values its kernel receives. Literals are copied, and
 * Ref markers become the instance index, the worker count or an init-object value. Res markers are
 * read from the result map. build_task_args either takes the template path (fill_args_from_cache)
 * or walks the graph arguments through collect_into. Both paths hand every Res edge to resolve_res
 * as a ResSource, and resolve_res reads through spin_wait_for_result. A WaitScope carries the
 * slot, the generation and the wait mode down to each wait, so that a wait can end when the frame
 * is recycled, the run shuts down or a Bounded wait runs out. A single `stale` flag is shared
 * across one argument list: once it is set, later Res arguments yield nothing, and
 * status_after_miss turns the miss into an ArgsStatus.
 */
#include "engine/arg_resolution.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <utility>

#include "arvex/fatal.hpp"
#include "engine/grouped_read.hpp"
#include "graph/graph.hpp"
#include "runtime/shared_data.hpp"
#include "support/spin_hint.hpp"

namespace arvex {

namespace {

// Ref values 0 and 1 are reserved for the instance index and the worker count; every other Ref
// value is an index into the init objects.
constexpr std::uint64_t kIndexRef = 0;
constexpr std::uint64_t kWorkerRef = 1;

// A "$res" edge as resolution needs it, whether it comes from a graph Arg or a ResPredCache.
struct ResSource {
  std::uint16_t pred = 0;
  // One offset per value read. An empty span makes resolve_res return false without waiting.
  std::span<const std::int64_t> offsets;
  std::optional<std::size_t> group_size;       // of the consuming node
  std::optional<std::size_t> pred_group_size;  // of the predecessor
  // The predecessor's instance count, used as the modulus when mapping indexes; 0 stops the
  // program in resolve_res.
  std::size_t pred_factor = 0;
};

// Where and how long to wait: results of `slot`, abandoned when `generation_slot` (if any)
// leaves `generation`; a Bounded wait that runs out raises *not_yet.
struct WaitScope {
  std::size_t slot = 0;
  // When empty, waits never compare a generation; collect_arg_result and post tasks use this.
  std::optional<std::size_t> generation_slot;
  std::uint32_t generation = 0;
  ResultWait wait = ResultWait::UntilReady;
  // May be null; only a Bounded wait that runs out writes through it.
  bool* not_yet = nullptr;
};

[[noreturn]] void zero_factor() noexcept {
  fatal_stop("Predecessor factor is 0 - check your graph configuration");
}

std::optional<CmTypes> fetch_or_wait(const SharedData& shared, const WaitScope& scope,
                                     std::uint16_t pred, std::size_t pred_index, bool& stale) {
  NodeInfo key;
  key.slot = scope.slot;
  key.node_id = pred;
  key.index = pred_index;
  return spin_wait_for_result(shared, key, scope.generation_slot, scope.generation, stale, scope.wait, scope.not_yet);
}

// The predecessor instance a grouped consumer reads. The graph check before the run refuses
// reads outside the predecessor; one met here anyway would wait forever for a cell that never
// fills, so it stops the program instead.
std::size_t grouped_pred_index(const SharedData& shared, const ResSource& src,
                               std::uint16_t node_id, std::size_t index,
                               std::int64_t offset) noexcept {
  // d is the consumer's group size. A group_by entry for this (node, predecessor) pair, when the
  // table has one, feeds the stride computation.
  const std::size_t d = *src.group_size;
  if (d == 0)
    fatal_stop(fmt::format("group_size of node {} is 0 - check your graph configuration", node_id));
  const std::size_t* group_by =
      shared.cache.group_by_table ? shared.cache.group_by_table->find(node_id, src.pred) : nullptr;
  const std::size_t stride = grouped_read_stride(src.pred_factor, src.pred_group_size, group_by);
  const std::optional<std::size_t> pred_index = grouped_pred_instance(offset, index, d, stride, src.pred_factor);
  if (!pred_index) {
    fatal_stop(fmt::format(
        "node {} instance {} reads instance {} of node {}, which has {} instances", node_id, index,
        grouped_pred_instance_text(offset, index, d, stride), src.pred, src.pred_factor));
  }
  return *pred_index;
}

// Appends the values of one Res argument to `out`; false (with `out` unchanged) when the
// argument yields nothing.
bool resolve_res(const SharedData& shared, const ResSource& src, std::uint16_t node_id,
                 std::size_t index, std::size_t batch_width, std::size_t direct_index,
                 const WaitScope& scope, bool& stale, std::vector<CmTypes>& out) {
  // Once an earlier argument has set stale, later Res arguments return at once instead of waiting
  // again.
  if (stale || src.offsets.empty()) return false;
  const std::size_t f = src.pred_factor;
  if (f == 0) zero_factor();

  // With one offset, a grouped consumer maps its index through the group stride. Any other
  // consumer uses Graph::find_pred_index over the predecessor's f instances.
  if (src.offsets.size() == 1) {
    const std::int64_t offset = src.offsets.front();
    const std::size_t pred_index = src.group_size
                                       ? grouped_pred_index(shared, src, node_id, index, offset)
                                       : Graph::find_pred_index(index, offset, f);
    std::optional<CmTypes> value = fetch_or_wait(shared, scope, src.pred, pred_index, stale);
    if (!value) return false;
    out.push_back(std::move(*value));
    return true;
  }

  // When the batch width equals the offset count, each instance reads a single value at
  // direct_index modulo f. For example, width 4, 4 offsets, direct_index 6 and f 4 read
  // predecessor instance 2.
  if (batch_width == src.offsets.size()) {
    std::optional<CmTypes> value = fetch_or_wait(shared, scope, src.pred, direct_index % f, stale);
    if (!value) return false;
    out.push_back(std::move(*value));
    return true;
  }

  // Gather form: the start is remembered so that a failed wait truncates back to it, leaving `out`
  // exactly as the caller passed it.
  const std::size_t first = out.size();
  for (const std::int64_t offset : src.offsets) {
    std::optional<CmTypes> value =
        fetch_or_wait(shared, scope, src.pred, Graph::find_pred_index(index, offset, f), stale);
    if (!value) {
      out.resize(first);
      return false;
    }
    out.push_back(std::move(*value));
  }
  return true;
}

const CmTypes& init_object_value(const SharedData& shared, std::uint64_t object,
                                 std::size_t index) noexcept {
  const InitObjects& objects = shared.cache.init_objects;
  // An id past the init objects, or an empty value list, stops the program instead of passing no
  // value.
  if (object >= objects.size() || objects[object].empty()) {
    fatal_stop(fmt::format("init object {} does not exist or holds no value", object));
  }
  const std::vector<CmTypes>& values = objects[object];
  // With several values, instances cycle through them: with 3 values, index 7 reads values[1]. A
  // single value is shared by every instance.
  return values.size() >= 2 ? values[index % values.size()] : values.front();
}

ResSource res_source_of(const SharedData& shared, const Arg& arg, std::uint16_t node_id) {
  const std::vector<Node>& nodes = shared.graph.nodes();
  ResSource src;
  src.pred = static_cast<std::uint16_t>(arg.value.get_res());
  // The predecessor id comes from the argument itself and is checked before it indexes the node
  // list.
  if (src.pred >= nodes.size()) {
    fatal_stop(fmt::format("node {} reads the result of node {}, which does not exist", node_id,
                           src.pred));
  }
  if (arg.pred) src.offsets = arg.pred->indexes;
  // A consumer id outside the graph's nodes leaves group_size empty, so that consumer reads
  // ungrouped.
  if (node_id < nodes.size()) src.group_size = nodes[node_id].group_size;
  src.pred_group_size = nodes[src.pred].group_size;
  src.pred_factor = nodes[src.pred].factor;
  return src;
}

// collect_arg_result with an optional generation check on its waits; appends to `out`.
bool collect_into(const Arg& arg, std::uint16_t node_id, std::size_t index, std::size_t batch_width,
                  std::size_t direct_index, const SharedData& shared, const WaitScope& scope,
                  bool& stale, std::vector<CmTypes>& out) {
  const CmTypes& value = arg.value;
  switch (value.tag()) {
    case CmTag::Ref: {
      const std::uint64_t k = value.get_ref();
      if (k == kIndexRef) {
        out.push_back(CmTypes::make_usize(index));
      } else if (k == kWorkerRef) {
        out.push_back(CmTypes::make_usize(shared.config.workers));
      } else {
        out.push_back(init_object_value(shared, k, index));
      }
      return true;
    }
    case CmTag::Res:
      return resolve_res(shared, res_source_of(shared, arg, node_id), node_id, index, batch_width,
                         direct_index, scope, stale, out);
    // A "$dep" edge only orders execution: it contributes None and never waits.
    case CmTag::Dep:
      out.push_back(CmTypes::none());
      return true;
    // A barrier contributes no value; the false return is ignored by build_task_args because the
    // argument is not a Res.
    case CmTag::Barrier:
      return false;
    default:
      out.push_back(value);
      return true;
  }
}

ArgsStatus status_after_miss(bool stale, bool not_yet) noexcept {
  // Stale wins over not_yet: a task whose frame is gone must be dropped, not retried.
  if (stale) return ArgsStatus::Stale;
  return not_yet ? ArgsStatus::NotYet : ArgsStatus::Missing;
}

}  // namespace

std::optional<CmTypes> spin_wait_for_result(const SharedData& shared, const NodeInfo& key,
                                            std::optional<std::size_t> generation_slot,
                                            std::uint32_t generation, bool& stale, ResultWait wait,
                                            bool* not_yet) {
  const LockFreeResultMap& results = *shared.exec.result_map;
  // Fast path: a result already present returns before any shutdown, generation or config read.
  if (std::optional<CmTypes> value = results.get(key)) return value;
  const RunConfig& config = shared.config;
  // Rounds count from 1. Rounds below spin_wait_spin_iters spin, rounds below
  // spin_wait_yield_iters yield, and later rounds park or, for Bounded, give up. With 100 and 200,
  // rounds 1–99 spin, 100–199 yield, and round 200 is the first park or give-up.
  for (std::uint64_t i = 1;; ++i) {
    if (shared.shutdown.load()) {
      stale = true;
      return std::nullopt;
    }
    // Post-node tasks run in a slot past the frame slots, which has no generation.
    if (generation_slot && *generation_slot < shared.slots.slot_count()) {
      const auto current = static_cast<std::uint32_t>(
          shared.slots.generation[*generation_slot].load(std::memory_order_acquire));
      if (current != generation) {
        if (!config.single_slot) stale = true;
        return std::nullopt;
      }
    }
    if (i < config.spin_wait_spin_iters) {
      detail::spin_hint();
    } else if (i < config.spin_wait_yield_iters) {
      std::this_thread::yield();
    } else if (wait == ResultWait::Bounded) {
      if (not_yet != nullptr) *not_yet = true;
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::nanoseconds(config.spin_wait_park_ns));
    }
    // The map is read again after every backoff step, so a result that arrives during a park is
    // seen on the next round.
    if (std::optional<CmTypes> value = results.get(key)) return value;
  }
}

std::optional<std::vector<CmTypes>> fetch_res_results(std::optional<CmTypes> value) {
  if (!value) return std::nullopt;
  std::vector<CmTypes> list;
  list.push_back(std::move(*value));
  return list;
}

std::optional<std::vector<CmTypes>> collect_arg_result(const Arg& arg, std::uint16_t node_id,
                                                       std::size_t index, std::size_t batch_width,
                                                       std::size_t slot, std::size_t direct_index,
                                                       const SharedData& shared, bool& stale) {
  std::vector<CmTypes> values;
  // No generation slot, UntilReady and no not_yet: these waits end only when the value arrives or
  // shutdown is set.
  const WaitScope scope{slot, std::nullopt, 0};
  if (!collect_into(arg, node_id, index, batch_width, direct_index, shared, scope, stale, values))
    return std::nullopt;
  return values;
}

ArgsStatus fill_args_from_cache(const SharedData& shared, const ArgCacheEntry& cache,
                                std::uint16_t node_id, std::size_t index, std::size_t slot,
                                std::optional<std::uint32_t> generation,
                                std::vector<CmTypes>& out, ResultWait wait) {
  // The template supplies literals and placeholders; the loops below overwrite only the recorded
  // positions.
  out.assign(cache.template_values.begin(), cache.template_values.end());
  for (const std::size_t p : cache.index_positions) out[p] = CmTypes::make_usize(index);
  for (const std::size_t p : cache.worker_positions)
    out[p] = CmTypes::make_usize(shared.config.workers);
  for (std::size_t j = 0; j < cache.multi_positions.size(); ++j) {
    const std::vector<CmTypes>& values = cache.multi_values[j];
    // Multi-valued init objects cycle by instance index, as in init_object_value.
    out[cache.multi_positions[j]] = values[index % values.size()];
  }

  bool not_yet = false;
  const WaitScope scope{slot, generation ? std::optional<std::size_t>(slot) : std::nullopt,
                        generation.value_or(0), wait, &not_yet};
  bool stale = false;
  // A per-thread scratch list, reused for each Res position and cleared before each one, so no
  // allocation is made per argument.
  auto values_buf = RES_VALUES_BUF.borrow();
  std::vector<CmTypes>& values = *values_buf;
  // Last position first: a gather that yields several values widens the list at its position
  // without moving the positions still to be filled.
  if (cache.res_preds.size() != cache.res_positions.size()) {
    fatal_stop(
        fmt::format("argument cache of node {} has {} result positions but {} result sources",
                    node_id, cache.res_positions.size(), cache.res_preds.size()));
  }
  // Counts down from the last index to 0; `j-- > 0` ends without unsigned underflow and handles an
  // empty list.
  for (std::size_t j = cache.res_positions.size(); j-- > 0;) {
    const std::size_t position = cache.res_positions[j];
    const ResPredCache& pred = cache.res_preds[j];
    if (pred.is_dep) {
      out[position] = CmTypes::none();
      continue;
    }
    // An empty offsets list leaves the template's value at that position.
    if (pred.offsets.empty()) continue;
    const ResSource src{pred.pred, pred.offsets, pred.group_size, pred.pred_group_size,
                        pred.pred_factor};
    values.clear();
    // The cached edge's factor serves as the batch width and the instance index as the direct
    // index.
    if (!resolve_res(shared, src, node_id, index, pred.factor, index, scope, stale, values)) {
      return status_after_miss(stale, not_yet);
    }
    // The first value replaces the placeholder. Extra gathered values are inserted right after it,
    // shifting only positions that were already filled.
    out[position] = std::move(values.front());
    if (values.size() > 1) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(position) + 1,
                 std::make_move_iterator(values.begin() + 1),
                 std::make_move_iterator(values.end()));
    }
  }
  return ArgsStatus::Ready;
}

ArgsStatus build_task_args(const SharedData& shared, const NodeInfo& task,
                           std::vector<CmTypes>& out, ResultWait wait) {
  const NodeCacheEntry& entry = shared.cache.node_cache[task.node_id];
  // Post tasks run in a slot beyond the frame slots, which has no generation.
  const std::optional<std::uint32_t> generation =
      task.is_post ? std::nullopt : std::optional<std::uint32_t>(task.generation);
  if (entry.use_arg_template) {
    return fill_args_from_cache(shared, entry.args, task.node_id, task.index, task.slot, generation,
                                out, wait);
  }

  out.clear();
  bool not_yet = false;
  const WaitScope scope{task.slot,
                        generation ? std::optional<std::size_t>(task.slot) : std::nullopt,
                        generation.value_or(0), wait, &not_yet};
  bool stale = false;
  for (const Arg& arg : shared.graph.nodes()[task.node_id].args) {
    // Arguments carrying a condition are not passed to the kernel.
    if (arg.condition) continue;
    const bool waits = arg.value.is(CmTag::Res);
    // Values are appended in argument order. Only a Res with offsets aborts the list on failure; a
    // barrier returning false just contributes nothing.
    if (!collect_into(arg, task.node_id, task.index, entry.factor, task.index, shared, scope, stale,
                      out) &&
        waits && arg.pred && !arg.pred->indexes.empty()) {
      return status_after_miss(stale, not_yet);
    }
  }
  return ArgsStatus::Ready;
}

}  // namespace arvex
