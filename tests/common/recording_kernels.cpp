/*
 * Defines test kernels and registers them with the engine under fixed names. Every kernel except
 * echo first passes its arguments to `note`. That function reduces each argument to a number and
 * appends the call, under a mutex, to a process-wide list kept in run order. recorded() copies
 * that list and forget_calls() empties it, so tests call forget_calls between cases.
 */
#include "common/recording_kernels.hpp"

#include <mutex>
#include <stdexcept>

#include "arvex/register_kernel.hpp"

namespace arvex::test {

namespace {

std::mutex calls_mutex;
std::vector<Call> calls;  // in the order the kernels ran

void note(const char* kernel, const CmTypes* args, std::size_t count) {
  Call call{kernel, {}};
  for (std::size_t i = 0; i < count; ++i) {
    const CmTypes& arg = args[i];
    // A Usize argument is kept by value, None becomes kNone, and every other kind becomes kOther.
    call.args.push_back(arg.is(CmTag::Usize) ? arg.get_usize() : arg.is(CmTag::None) ? kNone : kOther);
  }
  // The arguments are converted before the lock is taken, so the lock covers only the append.
  const std::lock_guard lock(calls_mutex);
  calls.push_back(std::move(call));
}

}  // namespace

// Returns a copy, so callers can iterate while kernels keep recording.
std::vector<Call> recorded() {
  const std::lock_guard lock(calls_mutex);
  return calls;
}

void forget_calls() {
  const std::lock_guard lock(calls_mutex);
  calls.clear();
}

void times_ten(const CmTypes* args, std::size_t count, CmTypes* result) {
  note("engine.times_ten", args, count);
  *result = CmTypes::make_usize(usize_of(args[0]) * 10);
}

void add_one(const CmTypes* args, std::size_t count, CmTypes* result) {
  // Reads the last argument, so it needs at least one argument.
  note("engine.add_one", args, count);
  *result = CmTypes::make_usize(usize_of(args[count - 1]) + 1);
}

void sum(const CmTypes* args, std::size_t count, CmTypes* result) {
  note("engine.sum", args, count);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += usize_of(args[i]);
  *result = CmTypes::make_usize(total);
}

// Leaves `result` untouched.
void mark(const CmTypes* args, std::size_t count, CmTypes* /*result*/) { note("engine.mark", args, count); }

// Not recorded, so conditions add no calls to the list.
void echo(const CmTypes* args, std::size_t /*count*/, CmTypes* result) { *result = args[0]; }

void throw_at_one(const CmTypes* args, std::size_t count, CmTypes* result) {
  note("engine.throw_at_one", args, count);
  // The call is noted before the throw, so a failing instance still appears in the recorded calls.
  if (usize_of(args[0]) == 1) throw std::runtime_error("boom");
  *result = CmTypes::none();
}

ARVEX_REGISTER_KERNEL("engine.times_ten", times_ten);
ARVEX_REGISTER_KERNEL("engine.add_one", add_one);
ARVEX_REGISTER_KERNEL("engine.sum", sum);
ARVEX_REGISTER_KERNEL("engine.mark", mark);
ARVEX_REGISTER_KERNEL("engine.echo", echo);
ARVEX_REGISTER_KERNEL("engine.throw_at_one", throw_at_one);

}  // namespace arvex::test
