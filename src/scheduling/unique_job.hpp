#pragma once
// UniqueJob: an owned, move-only closure with no arguments and no result — the unit a scheduler
// runs when a task is not a plain node task. The closure is boxed once when the job is made;
// moving the job moves the pointer. (std::move_only_function arrives with C++23; std::function
// would demand copyable captures.)

#include <memory>
#include <type_traits>
#include <utility>

namespace arvex {

class UniqueJob {
 public:
  // The boxed closure. Opaque: a queue that stores jobs as plain values holds one through
  // release() and gives it back to a UniqueJob with adopt().
  class Body {
   public:
    virtual ~Body() = default;
    virtual void run() = 0;
  };

  UniqueJob() noexcept = default;

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueJob> && std::is_invocable_r_v<void, std::decay_t<F>&>)
  UniqueJob(F&& f) : body_(std::make_unique<Box<std::decay_t<F>>>(std::forward<F>(f))) {}

  UniqueJob(UniqueJob&&) noexcept = default;
  UniqueJob& operator=(UniqueJob&&) noexcept = default;

  explicit operator bool() const noexcept { return body_ != nullptr; }
  // Runs the closure; it stays owned by the job (and is destroyed with it).
  void operator()() { body_->run(); }

  // Gives up the closure: the caller owns it until it hands it to adopt().
  [[nodiscard]] Body* release() noexcept { return body_.release(); }
  static UniqueJob adopt(Body* body) noexcept {
    UniqueJob job;
    job.body_.reset(body);
    return job;
  }

 private:
  template <class F>
  struct Box final : Body {
    explicit Box(F&& f) : fn(std::move(f)) {}
    explicit Box(const F& f) : fn(f) {}
    void run() override { fn(); }
    F fn;
  };

  std::unique_ptr<Body> body_;
};

}  // namespace arvex
