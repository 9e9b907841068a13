// Thread scratch buffers: reused across borrows on one thread, separate per thread, and a
// nested borrow on the same thread stops the program.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "engine/thread_scratch.hpp"

namespace arvex {
namespace {

TEST(ThreadScratch, KeepsItsContentsAndCapacityBetweenBorrows) {
  {
    // This guard goes out of scope at the brace, returning the buffer before the second borrow
    // below.
    auto args = ARG_BUF.borrow();
    // Cleared first because a buffer keeps whatever an earlier borrow on this thread left in it.
    args->clear();
    args->assign(100, CmTypes::make_i32(1));
  }
  auto args = ARG_BUF.borrow();
  // The size is still 100 because returning a borrow leaves the vector untouched.
  EXPECT_EQ(args->size(), 100u) << "the same vector comes back; callers clear it themselves";
  EXPECT_GE(args->capacity(), 100u);
}

TEST(ThreadScratch, EachThreadHasItsOwn) {
  auto mine = TASK_COMP_BUF.borrow();
  mine->clear();
  mine->push_back({});
  // Both start at the opposite of the expected value, so a thread that never wrote them would make
  // the checks fail.
  std::size_t seen_elsewhere = 1;
  bool borrowed_elsewhere = true;
  // Joined before the checks, so the thread's writes to both locals are visible here.
  std::thread([&] {
    borrowed_elsewhere = TASK_COMP_BUF.borrowed();
    seen_elsewhere = TASK_COMP_BUF.borrow()->size();
  }).join();
  EXPECT_FALSE(borrowed_elsewhere) << "a borrow on another thread does not reach this one";
  EXPECT_EQ(seen_elsewhere, 0u);
}

TEST(ThreadScratchDeathTest, NestedBorrowOnOneThreadStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a sanitizer or an earlier test may have threads running
  struct Case {
    const char* name;
    std::function<void()> nested;
  };
  // In each case the second borrow happens while the first guard of the same buffer is still alive
  // on the same thread.
  const Case cases[] = {
      {"ARG_BUF", [] { auto a = ARG_BUF.borrow(); auto b = ARG_BUF.borrow(); }},
      {"PREP_ARGS_BUF", [] { auto a = PREP_ARGS_BUF.borrow(); auto b = PREP_ARGS_BUF.borrow(); }},
      {"TASK_COMP_BUF", [] { auto a = TASK_COMP_BUF.borrow(); auto b = TASK_COMP_BUF.borrow(); }},
      {"BATCH_INNER_BUFS", [] { auto a = BATCH_INNER_BUFS.borrow(); auto b = BATCH_INNER_BUFS.borrow(); }},
      {"WORKER_BUFS", [] { auto a = WORKER_BUFS.borrow(); auto b = WORKER_BUFS.borrow(); }},
      {"NODE_ARG_TEMPLATES", [] { auto a = NODE_ARG_TEMPLATES.borrow(); auto b = NODE_ARG_TEMPLATES.borrow(); }},
  };
  for (const Case& c : cases) {
    // Each buffer must exit with code 101 and a message that names that buffer.
    EXPECT_EXIT(c.nested(), ::testing::ExitedWithCode(101),
                std::string("thread scratch buffer borrowed again on the same thread while in use: ") + c.name)
        << c.name;
  }
}

TEST(ThreadScratch, DifferentBuffersMayBeBorrowedTogether) {
  // These guards stay alive together, showing that each buffer keeps its own borrow state.
  auto args = ARG_BUF.borrow();
  auto batch = BATCH_INNER_BUFS.borrow();
  auto worker = WORKER_BUFS.borrow();
  EXPECT_TRUE(ARG_BUF.borrowed() && BATCH_INNER_BUFS.borrowed() && WORKER_BUFS.borrowed());
}

}  // namespace
}  // namespace arvex
