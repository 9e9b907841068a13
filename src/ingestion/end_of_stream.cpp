#include "ingestion/end_of_stream.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/shared_data.hpp"

namespace arvex {

namespace {

// A read that began before the mark may find a socket empty just before the budget's last
// packet reaches it; the second read after the mark certainly began after it.
constexpr std::uint64_t kEmptyReadsAfterMark = 2;

std::size_t packets_past_budget(const NetworkInfra& net) {
  return net.past_budget_packets.load(std::memory_order_relaxed) +
         net.beyond_range_packets.load(std::memory_order_relaxed);
}

bool found_empty_since(std::uint64_t now, std::uint64_t at_mark) {
  if (now == kSocketClosedForReading || at_mark == kSocketClosedForReading) return true;
  return now - at_mark >= kEmptyReadsAfterMark;
}

// Everything that was in a socket at the mark has been queued, and everything queued has been
// admitted.
bool nothing_in_flight(SharedData& shared, std::size_t thread_id) {
  NetworkInfra& net = shared.network;
  const EndOfStreamMark& mark = net.end_of_stream;
  for (std::size_t s = 0; s < net.empty_reads.size(); ++s) {
    // Acquire: the packets the receiver queued before this read are visible in the channel.
    if (!found_empty_since(net.empty_reads[s].load(std::memory_order_acquire), mark.empty_reads[s])) return false;
  }
  if (!net.packet_channel.was_empty()) return false;
  // Pairs with the fence in AdmittingPackets: a packet gone from the channel was taken by a
  // thread whose flag this sees raised, unless that thread has admitted it already.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (std::size_t t = 0; t < shared.exec.admitting.size(); ++t) {
    if (t != thread_id && shared.exec.admitting[t].load(std::memory_order_acquire)) return false;
  }
  return true;
}

}  // namespace

bool end_of_stream_settled(SharedData& shared, std::size_t thread_id) {
  NetworkInfra& net = shared.network;
  EndOfStreamMark& mark = net.end_of_stream;
  if (mark.settled.load(std::memory_order_acquire)) return true;
  // Only once the stream has passed the budget, never on the packet path.
  const std::lock_guard lock(mark.mutex);
  if (mark.settled.load(std::memory_order_relaxed)) return true;
  if (!mark.taken) {
    mark.taken = true;
    mark.empty_reads.resize(net.empty_reads.size());
    for (std::size_t s = 0; s < net.empty_reads.size(); ++s) {
      mark.empty_reads[s] = net.empty_reads[s].load(std::memory_order_acquire);
    }
    mark.packets_past_budget = packets_past_budget(net);
  }
  const bool flooded = packets_past_budget(net) - mark.packets_past_budget >= net.packet_channel.capacity();
  if (!flooded && !nothing_in_flight(shared, thread_id)) return false;
  mark.settled.store(true, std::memory_order_release);
  return true;
}

AdmittingPackets::AdmittingPackets(SharedData& shared, std::size_t thread_id) noexcept
    : shared_(shared), thread_id_(thread_id) {
  if (thread_id_ >= shared_.exec.admitting.size()) return;
  shared_.exec.admitting[thread_id_].store(true, std::memory_order_relaxed);
  // Ordered before the drain that follows: see nothing_in_flight.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

AdmittingPackets::~AdmittingPackets() {
  if (thread_id_ < shared_.exec.admitting.size()) shared_.exec.admitting[thread_id_].store(false, std::memory_order_release);
}

}  // namespace arvex
