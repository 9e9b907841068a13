#pragma once
// A visitor made of lambdas, for std::visit. The deduction guide is spelt out: clang 14 (the
// fuzz build) does not deduce aggregate template arguments by itself.

namespace arvex {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace arvex
