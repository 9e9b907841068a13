#pragma once
// Typed kernels: an ordinary C++ function or captureless lambda becomes a kernel.
//
//   ARVEX_KERNEL("scale", [](float x, float gain) { return x * gain; });
//
// The wrapper checks the argument count and each argument's type, converts the values and wraps
// the result. A mismatch throws KernelArgumentError naming the argument's position, the type
// expected and the type received; the run reports it as the kernel's failure (never a fatal
// stop). Parameters may be:
//   bool, std::int8_t .. std::int64_t, std::uint8_t .. std::uint64_t (U64 and Usize both read as
//   std::uint64_t, I64 and Isize as std::int64_t), float (F32), double (F64), char32_t (Char),
//   std::complex<float> / arvex::C32 (Complex32), std::complex<double> / arvex::C64 (Complex64),
//   std::string_view or std::string (String), std::span<const std::uint8_t> (Bytes),
//   std::span<const arvex::CmTypes> (VecCmt), const arvex::CmTypes& (any value, unchecked),
//   const T& or T& of any other class type T: the object in a CustomType or AnyHeld cell, read
//   under the cell's shared lock (const T&) or its exclusive lock (T&) for the call.
// Results may be void (None), any of the scalar types above, std::complex, std::string
// (String), std::vector<std::uint8_t> (Bytes), std::vector<arvex::CmTypes> (VecCmt) or
// arvex::CmTypes. The untyped signature (arvex/kernel.hpp) stays for kernels that want it.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "arvex/cm_types.hpp"
#include "arvex/register_kernel.hpp"

namespace arvex {

// Arguments a typed kernel cannot take.
class KernelArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

namespace typed_kernel_detail {

template <class>
inline constexpr bool kUnsupported = false;

// How a parameter of (decayed) type D is read. `accepts` checks the value, `expected` names
// what it takes, `hold` makes what lives for the call, and `pass` gives the argument from it.
template <class D, class = void>
struct Reader {
  static_assert(kUnsupported<D>, "this parameter type cannot be read from a kernel argument");
};

template <class D, CmTag Tag, auto Get>
struct ScalarReader {
  static bool accepts(const CmTypes& v) noexcept { return v.is(Tag); }
  static std::string expected() { return std::string(tag_name(Tag)); }
  static D hold(const CmTypes& v) noexcept { return static_cast<D>((v.*Get)()); }
  static D pass(D& held) noexcept { return held; }
};

template <> struct Reader<bool> : ScalarReader<bool, CmTag::Bool, &CmTypes::get_bool> {};
template <> struct Reader<std::int8_t> : ScalarReader<std::int8_t, CmTag::I8, &CmTypes::get_i8> {};
template <> struct Reader<std::int16_t> : ScalarReader<std::int16_t, CmTag::I16, &CmTypes::get_i16> {};
template <> struct Reader<std::int32_t> : ScalarReader<std::int32_t, CmTag::I32, &CmTypes::get_i32> {};
template <> struct Reader<std::uint8_t> : ScalarReader<std::uint8_t, CmTag::U8, &CmTypes::get_u8> {};
template <> struct Reader<std::uint16_t> : ScalarReader<std::uint16_t, CmTag::U16, &CmTypes::get_u16> {};
template <> struct Reader<std::uint32_t> : ScalarReader<std::uint32_t, CmTag::U32, &CmTypes::get_u32> {};
template <> struct Reader<float> : ScalarReader<float, CmTag::F32, &CmTypes::get_f32> {};
template <> struct Reader<double> : ScalarReader<double, CmTag::F64, &CmTypes::get_f64> {};
template <> struct Reader<char32_t> : ScalarReader<char32_t, CmTag::Char, &CmTypes::get_char> {};
template <> struct Reader<C32> : ScalarReader<C32, CmTag::Complex32, &CmTypes::get_complex32> {};
template <> struct Reader<C64> : ScalarReader<C64, CmTag::Complex64, &CmTypes::get_complex64> {};

// The 64-bit integers read from the fixed-width and the pointer-width alternatives alike.
template <class D, CmTag Fixed, auto GetFixed, CmTag Pointer, auto GetPointer>
struct WideReader {
  static bool accepts(const CmTypes& v) noexcept { return v.is(Fixed) || v.is(Pointer); }
  static std::string expected() { return std::string(tag_name(Fixed)) + " or " + std::string(tag_name(Pointer)); }
  static D hold(const CmTypes& v) noexcept { return v.is(Fixed) ? (v.*GetFixed)() : (v.*GetPointer)(); }
  static D pass(D& held) noexcept { return held; }
};
template <>
struct Reader<std::int64_t>
    : WideReader<std::int64_t, CmTag::I64, &CmTypes::get_i64, CmTag::Isize, &CmTypes::get_isize> {};
template <>
struct Reader<std::uint64_t>
    : WideReader<std::uint64_t, CmTag::U64, &CmTypes::get_u64, CmTag::Usize, &CmTypes::get_usize> {};

template <class F, CmTag Tag, class Raw, auto Get>
struct ComplexReader {
  static bool accepts(const CmTypes& v) noexcept { return v.is(Tag); }
  static std::string expected() { return std::string(tag_name(Tag)); }
  static std::complex<F> hold(const CmTypes& v) noexcept {
    const Raw raw = (v.*Get)();
    return {raw.re, raw.im};
  }
  static std::complex<F> pass(std::complex<F>& held) noexcept { return held; }
};
template <> struct Reader<std::complex<float>> : ComplexReader<float, CmTag::Complex32, C32, &CmTypes::get_complex32> {};
template <> struct Reader<std::complex<double>> : ComplexReader<double, CmTag::Complex64, C64, &CmTypes::get_complex64> {};

template <>
struct Reader<std::string_view> {
  static bool accepts(const CmTypes& v) noexcept { return v.is(CmTag::String); }
  static std::string expected() { return "String"; }
  static std::string_view hold(const CmTypes& v) noexcept { return v.text(); }
  static std::string_view pass(std::string_view& held) noexcept { return held; }
};
template <>
struct Reader<std::string> {
  static bool accepts(const CmTypes& v) noexcept { return v.is(CmTag::String); }
  static std::string expected() { return "String"; }
  static std::string hold(const CmTypes& v) { return std::string(v.text()); }
  static std::string& pass(std::string& held) noexcept { return held; }
};
template <>
struct Reader<std::span<const std::uint8_t>> {
  static bool accepts(const CmTypes& v) noexcept { return v.is(CmTag::Bytes); }
  static std::string expected() { return "Bytes"; }
  static std::span<const std::uint8_t> hold(const CmTypes& v) noexcept { return v.bytes(); }
  static std::span<const std::uint8_t> pass(std::span<const std::uint8_t>& held) noexcept { return held; }
};
template <>
struct Reader<std::span<const CmTypes>> {
  static bool accepts(const CmTypes& v) noexcept { return v.is(CmTag::VecCmt); }
  static std::string expected() { return "VecCmt"; }
  static std::span<const CmTypes> hold(const CmTypes& v) noexcept { return v.elements(); }
  static std::span<const CmTypes> pass(std::span<const CmTypes>& held) noexcept { return held; }
};
template <>
struct Reader<CmTypes> {
  static bool accepts(const CmTypes&) noexcept { return true; }
  static std::string expected() { return "any value"; }
  static const CmTypes* hold(const CmTypes& v) noexcept { return &v; }
  static const CmTypes& pass(const CmTypes* held) noexcept { return *held; }
};

// An object of a class type of the kernel's own, in a CustomType or AnyHeld cell, locked for
// the call: shared for `const T&`, exclusive for `T&`.
template <class T, bool Exclusive>
struct CellReader {
  static bool accepts(const CmTypes& v) noexcept {
    return static_cast<bool>(Exclusive ? static_cast<bool>(v.write_cell<T>()) : static_cast<bool>(v.read_cell<T>()));
  }
  static std::string expected() { return std::string("a cell holding ") + HeldTypeName<T>::value; }
  static CellGuard<T, Exclusive> hold(const CmTypes& v) noexcept {
    if constexpr (Exclusive) {
      return v.write_cell<T>();
    } else {
      return v.read_cell<T>();
    }
  }
  static decltype(auto) pass(CellGuard<T, Exclusive>& held) noexcept { return *held; }
};

// The reader of a declared parameter type P.
template <class P>
struct ParamReader : Reader<std::remove_cvref_t<P>> {};
template <class P>
  requires(std::is_lvalue_reference_v<P> && std::is_class_v<std::remove_cvref_t<P>> &&
           !std::is_same_v<std::remove_cvref_t<P>, std::string> && !std::is_same_v<std::remove_cvref_t<P>, CmTypes>)
struct ParamReader<P> : CellReader<std::remove_cvref_t<P>, !std::is_const_v<std::remove_reference_t<P>>> {};

// What a value is, for messages: its alternative, and the type a cell holds.
inline std::string received_name(const CmTypes& v) {
  std::string name(tag_name(v.tag()));
  if (const char* held = v.held_type_name()) name += std::string(" holding ") + held;
  return name;
}

// The wrapped result.
template <class R>
CmTypes wrap(R&& value) {
  using D = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<D, CmTypes>) return std::forward<R>(value);
  else if constexpr (std::is_same_v<D, bool>) return CmTypes::make_bool(value);
  else if constexpr (std::is_same_v<D, std::int8_t>) return CmTypes::make_i8(value);
  else if constexpr (std::is_same_v<D, std::int16_t>) return CmTypes::make_i16(value);
  else if constexpr (std::is_same_v<D, std::int32_t>) return CmTypes::make_i32(value);
  else if constexpr (std::is_same_v<D, std::int64_t>) return CmTypes::make_i64(value);
  else if constexpr (std::is_same_v<D, std::uint8_t>) return CmTypes::make_u8(value);
  else if constexpr (std::is_same_v<D, std::uint16_t>) return CmTypes::make_u16(value);
  else if constexpr (std::is_same_v<D, std::uint32_t>) return CmTypes::make_u32(value);
  else if constexpr (std::is_same_v<D, std::uint64_t>) return CmTypes::make_u64(value);
  else if constexpr (std::is_same_v<D, float>) return CmTypes::make_f32(value);
  else if constexpr (std::is_same_v<D, double>) return CmTypes::make_f64(value);
  else if constexpr (std::is_same_v<D, char32_t>) return CmTypes::make_char(value);
  else if constexpr (std::is_same_v<D, C32>) return CmTypes::make_complex32(value);
  else if constexpr (std::is_same_v<D, C64>) return CmTypes::make_complex64(value);
  else if constexpr (std::is_same_v<D, std::complex<float>>) return CmTypes::make_complex32(C32{value.real(), value.imag()});
  else if constexpr (std::is_same_v<D, std::complex<double>>) return CmTypes::make_complex64(C64{value.real(), value.imag()});
  else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) return CmTypes::make_string(value);
  else if constexpr (std::is_same_v<D, std::vector<std::uint8_t>>) return CmTypes::make_bytes(value);
  else if constexpr (std::is_same_v<D, std::vector<CmTypes>>) return CmTypes::make_vec(std::forward<R>(value));
  else static_assert(kUnsupported<D>, "this result type cannot be wrapped in a kernel result");
}

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
};
template <class R, class... P>
struct Signature<R(P...)> : Signature<R (*)(P...)> {};
template <class C, class R, class... P>
struct Signature<R (C::*)(P...) const> : Signature<R (*)(P...)> {};
template <class C, class R, class... P>
struct Signature<R (C::*)(P...) const noexcept> : Signature<R (*)(P...)> {};
template <class R, class... P>
struct Signature<R (*)(P...) noexcept> : Signature<R (*)(P...)> {};

// Checks every argument before any is held, so that a wrong one is reported whatever its
// position, then calls `function` with the arguments held for the call.
template <class Function, class... P, std::size_t... I>
void invoke(const char* name, const Function& function, const CmTypes* args, std::size_t count, CmTypes* result,
            std::index_sequence<I...>) {
  constexpr std::size_t kArity = sizeof...(P);
  if (count != kArity) {
    throw KernelArgumentError(std::string(name) + ": takes " + std::to_string(kArity) + " argument" +
                              (kArity == 1 ? "" : "s") + ", got " + std::to_string(count));
  }
  // The expected type's name is built only for the message: a kernel call that is accepted
  // allocates nothing here.
  const auto check = [&](std::size_t position, bool accepted, std::string (*expected)()) {
    if (!accepted) {
      throw KernelArgumentError(std::string(name) + ": argument " + std::to_string(position + 1) + " is " +
                                received_name(args[position]) + ", expected " + expected());
    }
  };
  (check(I, ParamReader<P>::accepts(args[I]), &ParamReader<P>::expected), ...);
  auto held = std::tuple<decltype(ParamReader<P>::hold(args[I]))...>(ParamReader<P>::hold(args[I])...);
  using R = decltype(function(ParamReader<P>::pass(std::get<I>(held))...));
  if constexpr (std::is_void_v<R>) {
    function(ParamReader<P>::pass(std::get<I>(held))...);
  } else {
    *result = wrap(function(ParamReader<P>::pass(std::get<I>(held))...));
  }
}

template <class Function, class... P>
void call(const char* name, const Function& function, const CmTypes* args, std::size_t count, CmTypes* result,
          std::tuple<P...>*) {
  invoke<Function, P...>(name, function, args, count, result, std::index_sequence_for<P...>{});
}

}  // namespace typed_kernel_detail

// Runs `function` (a function or captureless lambda) on checked, converted arguments as a
// kernel; `name` is used in its messages.
template <class Function>
void run_typed_kernel(const char* name, const Function& function, const CmTypes* args, std::size_t count,
                      CmTypes* result) {
  using Sig = typed_kernel_detail::Signature<std::remove_cvref_t<Function>>;
  typed_kernel_detail::call(name, function, args, count, result, static_cast<typename Sig::Params*>(nullptr));
}

}  // namespace arvex

// Registers `name` as a typed kernel running the function or captureless lambda given after it.
#define ARVEX_KERNEL(name, ...)                                                                      \
  [[maybe_unused]] static const bool ARVEX_KERNEL_CONCAT(arvex_typed_kernel_registered_, __LINE__) = \
      ::arvex::register_kernel((name), [](const ::arvex::CmTypes* args, std::size_t count,            \
                                          ::arvex::CmTypes* result) {                                 \
        static constexpr auto function = __VA_ARGS__;                                                 \
        ::arvex::run_typed_kernel((name), function, args, count, result);                             \
      })
