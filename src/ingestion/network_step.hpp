#pragma once
// The network step of a resolution thread: once per loop turn, before completions are taken
// from the batch queue, it drains the packet channel, gives parked packets whose frame has come
// within reach another try, turns each packet into a payload and a frame id with the graph's
// extract and ID functions, admits or parks it, and resolves the admitted packets as one batch.
// With --inline-receive it first reads its share of the sockets into the packet channel.

#include <poll.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ingestion/packet_admission.hpp"
#include "network/socket_reader.hpp"
#include "network/udp_socket.hpp"
#include "runtime/task_completion.hpp"

namespace arvex {

class SharedData;
struct DispatchCtx;

// Owned by one resolution thread; its buffers are reused from step to step.
class NetworkStep {
 public:
  // With --inline-receive, resolution thread `thread_id` (on core position `core_position`)
  // reads the sockets the receiver thread of the same id would serve, taking their buffer
  // returns; a thread past the sockets reads none.
  NetworkStep(SharedData& shared, std::size_t thread_id, std::size_t core_position);

  // One step. Call only while the graph has a network source and receive_finished is clear.
  // A failing extract or ID function ends the run (its failure becomes the run's error) and
  // the rest of the drained packets are discarded. Returns whether the step had anything to do
  // (packets taken or re-admitted, completions resolved).
  bool run(SharedData& shared, const DispatchCtx& ctx, std::size_t thread_id,
           std::size_t timing_slot, const SlotHooks& hooks, bool& running_slots_dirty, std::uint64_t& touched_slots);

  // The sockets this step reads, for an idle thread to wait on; empty when it reads none (or
  // no more, after a receive failed for good).
  std::span<const pollfd> readable() const noexcept;

 private:
  std::optional<SocketReader> reader_;
  std::size_t drain_limit_;
  std::vector<PacketMessage> drained_;
  std::vector<TaskCompletion> completions_;
};

}  // namespace arvex
