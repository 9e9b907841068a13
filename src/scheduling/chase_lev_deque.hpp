#pragma once
// ChaseLevDeque: the local job queue of one work-stealing pool thread. The owning thread pushes
// and takes at the bottom, newest first; any other thread steals at the top, oldest first.
// Lock-free, growable: the ring doubles when full. A replaced ring stays allocated until the
// deque dies, because a stealer that loaded it before the switch may still read one of its
// slots (it then loses its top CAS or reads an item that is still valid there).
//
// Items are held by value, so that a push allocates nothing once the ring is large enough:
// T must be trivially copyable, and each slot is a row of atomic words the item is copied
// through. A stealer may read a slot the owner is rewriting (it then loses its top CAS and
// discards what it read); the word-wise atomic copy keeps that read defined. The deque never
// destroys items: a holder of items that own something drains it before it goes.
//
// Orderings are those of the C11 Chase–Lev deque (Lê, Pop, Cohen, Zappa Nardelli, 2013), with
// its two seq_cst fences turned into seq_cst accesses of `top_` and `bottom_` where take() and
// steal() race: the same store-then-load ordering, but visible to ThreadSanitizer, which does
// not model standalone fences.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "support/cache_line.hpp"

namespace arvex::detail {

template <class T>
class ChaseLevDeque {
  static_assert(std::is_trivially_copyable_v<T>, "items are copied through atomic words");

 public:
  // `initial_capacity` is rounded up to a power of two.
  explicit ChaseLevDeque(std::size_t initial_capacity = 256) {
    std::int64_t capacity = 1;
    while (static_cast<std::size_t>(capacity) < initial_capacity) capacity *= 2;
    rings_.push_back(std::make_unique<Ring>(capacity));
    ring_.store(rings_.back().get(), std::memory_order_relaxed);
  }

  ChaseLevDeque(const ChaseLevDeque&) = delete;
  ChaseLevDeque& operator=(const ChaseLevDeque&) = delete;

  // Owner only. A failure to grow throws and leaves the deque as it was.
  void push(const T& item) {
    // Relaxed: only the owner writes bottom_ and ring_. Acquire on top_: pairs with the stealers'
    // CAS, so a stealer's read of a slot is done before the owner reuses that slot.
    const std::int64_t bottom = bottom_.load(std::memory_order_relaxed);
    const std::int64_t top = top_.load(std::memory_order_acquire);
    Ring* ring = ring_.load(std::memory_order_relaxed);
    if (bottom - top >= ring->capacity) ring = grow(ring, top, bottom);
    ring->store(bottom, item);
    // Release: a stealer that reads this bottom (or any later one) sees the slot and the item.
    bottom_.store(bottom + 1, std::memory_order_release);
  }

  // Owner only: the newest item, or nothing when empty.
  std::optional<T> take() noexcept {
    const std::int64_t bottom = bottom_.load(std::memory_order_relaxed) - 1;
    // Cheap empty test for idle polling: top_ only grows, so a stale top that already reaches
    // bottom proves the deque empty without the seq_cst round below.
    if (bottom < top_.load(std::memory_order_relaxed)) return std::nullopt;
    Ring* ring = ring_.load(std::memory_order_relaxed);
    // seq_cst store then seq_cst load: either a stealer sees the lowered bottom, or this load
    // sees its top increment; both cannot miss each other, so the last item goes to one side.
    bottom_.store(bottom, std::memory_order_seq_cst);
    std::int64_t top = top_.load(std::memory_order_seq_cst);
    if (top > bottom) {
      // Release: stealers that read the restored bottom still see every published item.
      bottom_.store(bottom + 1, std::memory_order_release);
      return std::nullopt;
    }
    std::optional<T> item = ring->load(bottom);
    if (top == bottom) {
      // The last item: race the stealers for it on top_.
      if (!top_.compare_exchange_strong(top, top + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        item.reset();
      }
      bottom_.store(bottom + 1, std::memory_order_release);
    }
    return item;
  }

  // Owner only, and only while no other thread steals (a pool of one thread): the newest item
  // without the race for the last one, so without its sequentially consistent store and load.
  std::optional<T> take_alone() noexcept {
    const std::int64_t bottom = bottom_.load(std::memory_order_relaxed) - 1;
    if (bottom < top_.load(std::memory_order_relaxed)) return std::nullopt;
    const T item = ring_.load(std::memory_order_relaxed)->load(bottom);
    bottom_.store(bottom, std::memory_order_relaxed);
    return item;
  }

  // Owner only: the first word of the newest and of the oldest item, for an owner that keeps a
  // key there to choose which end to take from; nothing when empty. With thieves about, the
  // oldest may be gone by the time the owner acts: a hint, never a claim.
  std::optional<std::uint64_t> newest_key() const noexcept {
    const std::int64_t bottom = bottom_.load(std::memory_order_relaxed) - 1;
    if (bottom < top_.load(std::memory_order_relaxed)) return std::nullopt;
    return ring_.load(std::memory_order_relaxed)->first_word(bottom);
  }
  std::optional<std::uint64_t> oldest_key() const noexcept {
    const std::int64_t top = top_.load(std::memory_order_acquire);
    if (top >= bottom_.load(std::memory_order_relaxed)) return std::nullopt;
    return ring_.load(std::memory_order_acquire)->first_word(top);
  }

  // The oldest item under the same condition as take_alone().
  std::optional<T> steal_alone() noexcept {
    const std::int64_t top = top_.load(std::memory_order_relaxed);
    if (top >= bottom_.load(std::memory_order_relaxed)) return std::nullopt;
    const T item = ring_.load(std::memory_order_relaxed)->load(top);
    top_.store(top + 1, std::memory_order_relaxed);
    return item;
  }

  // Any thread, the owner included: the oldest item, or nothing when empty. Retries when
  // another thread wins the item.
  std::optional<T> steal() noexcept {
    // seq_cst load of top_ before the seq_cst load of bottom_: pairs with take()'s store/load.
    std::int64_t top = top_.load(std::memory_order_seq_cst);
    for (;;) {
      // seq_cst includes acquire: the owner's release of this bottom publishes the items below it.
      const std::int64_t bottom = bottom_.load(std::memory_order_seq_cst);
      if (top >= bottom) return std::nullopt;
      // Acquire: pairs with the release in grow(), so a new ring's copied slots are visible.
      Ring* ring = ring_.load(std::memory_order_acquire);
      const T item = ring->load(top);
      // The slot read is only trusted if top_ is still unchanged; a failed CAS reloads top (seq_cst).
      if (top_.compare_exchange_strong(top, top + 1, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
        return item;
      }
    }
  }

 private:
  static constexpr std::size_t kWords = (sizeof(T) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);

  struct Slot {
    std::array<std::atomic<std::uint64_t>, kWords> words;
  };

  struct Ring {
    explicit Ring(std::int64_t cap)
        : capacity(cap), mask(cap - 1), slots(std::make_unique<Slot[]>(static_cast<std::size_t>(cap))) {}
    // Relaxed: slot contents are published by the release stores of bottom_ and ring_.
    T load(std::int64_t i) const noexcept {
      const Slot& slot = slots[static_cast<std::size_t>(i & mask)];
      std::array<std::uint64_t, kWords> raw;  // every word is written below: no zeroing pass
      for (std::size_t w = 0; w < kWords; ++w) raw[w] = slot.words[w].load(std::memory_order_relaxed);
      T item;
      std::memcpy(static_cast<void*>(&item), raw.data(), sizeof(T));
      return item;
    }
    std::uint64_t first_word(std::int64_t i) const noexcept {
      return slots[static_cast<std::size_t>(i & mask)].words[0].load(std::memory_order_relaxed);
    }
    void store(std::int64_t i, const T& item) noexcept {
      std::array<std::uint64_t, kWords> raw{};
      std::memcpy(raw.data(), &item, sizeof(T));
      Slot& slot = slots[static_cast<std::size_t>(i & mask)];
      for (std::size_t w = 0; w < kWords; ++w) slot.words[w].store(raw[w], std::memory_order_relaxed);
    }

    std::int64_t capacity;
    std::int64_t mask;
    std::unique_ptr<Slot[]> slots;
  };

  // Owner only: copies the live range into a ring twice the size and switches to it.
  Ring* grow(Ring* old, std::int64_t top, std::int64_t bottom) {
    auto bigger = std::make_unique<Ring>(old->capacity * 2);
    for (std::int64_t i = top; i < bottom; ++i) bigger->store(i, old->load(i));
    Ring* raw = bigger.get();
    rings_.push_back(std::move(bigger));
    // Release: a stealer that loads the new ring (acquire) sees the copied slots.
    ring_.store(raw, std::memory_order_release);
    return raw;
  }

  // Stealers hammer top_, the owner bottom_: separate lines so they do not share one.
  alignas(kCacheLine) std::atomic<std::int64_t> top_{0};
  alignas(kCacheLine) std::atomic<std::int64_t> bottom_{0};
  alignas(kCacheLine) std::atomic<Ring*> ring_{nullptr};
  std::vector<std::unique_ptr<Ring>> rings_;  // owner only; every ring ever used, the current one last
};

}  // namespace arvex::detail
