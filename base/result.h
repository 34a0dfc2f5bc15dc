// qs::Result<T, E>: a value or an error, with the interface of std::expected
// (which this standard library does not offer to every compiler we use).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace qs {

// Marks its content as an error, so that a Result can tell it from a value even when T and E are
// the same type. The constructor is explicit, so a plain E does not become an error by accident.
template <class E>
class Unexpected {
 public:
  constexpr explicit Unexpected(E e) : error_(std::move(e)) {}
  constexpr const E& error() const& { return error_; }
  constexpr E& error() & { return error_; }
  constexpr E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// Shorthand: `return qs::fail("text");` or `return qs::fail(err);`.
inline Unexpected<Error> fail(std::string text) { return Unexpected<Error>(Error(std::move(text))); }
inline Unexpected<Error> fail(Error e) { return Unexpected<Error>(std::move(e)); }
// The decayed type makes the Unexpected own its error: an lvalue is copied in, an rvalue moved.
// QS_TRY relies on this, as it returns the error of a local Result.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

namespace detail {
// Aborts instead of throwing, so a wrong access cannot be caught and execution does not go on
// without a value.
[[noreturn]] inline void bad_result_access(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}
}  // namespace detail

// The variant's index is the state, 0 for a value and 1 for an error, and accesses go by index
// rather than type, so T and E may be the same. The accessors check the state and abort on a
// mismatch.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Holds a value-initialized T, so a default Result is a success; with a T that has no default
  // constructor this one drops out.
  template <class U = T, std::enable_if_t<std::is_default_constructible_v<U>, int> = 0>
  constexpr Result() : v_(std::in_place_index<0>) {}
  // Implicit, so that a function can simply return a value. The exclusions leave copies, errors
  // and in_place to the other constructors. With T = std::string, returning "text" gives a success
  // holding that text; an error needs fail("text").
  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result> &&
                                 !std::is_same_v<std::decay_t<U>, Unexpected<E>> &&
                                 !std::is_same_v<std::decay_t<U>, std::in_place_t>,
                             int> = 0>
  constexpr Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G, std::enable_if_t<std::is_constructible_v<E, const G&>, int> = 0>
  constexpr Result(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  // Takes any G that E can be built from, so QS_TRY can pass an error on to a function with
  // another error type.
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  constexpr Result(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  template <class... Args>
  constexpr explicit Result(std::in_place_t, Args&&... args)
      : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }

  constexpr T& value() & { check_value(); return *std::get_if<0>(&v_); }
  constexpr const T& value() const& { check_value(); return *std::get_if<0>(&v_); }
  constexpr T&& value() && { check_value(); return std::move(*std::get_if<0>(&v_)); }
  // Checked like value(): dereferencing an error aborts, where std::expected leaves it undefined.
  constexpr T& operator*() & { return value(); }
  constexpr const T& operator*() const& { return value(); }
  constexpr T&& operator*() && { return std::move(*this).value(); }
  constexpr T* operator->() { return &value(); }
  constexpr const T* operator->() const { return &value(); }

  constexpr E& error() & { check_error(); return *std::get_if<1>(&v_); }
  constexpr const E& error() const& { check_error(); return *std::get_if<1>(&v_); }
  constexpr E&& error() && { check_error(); return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

  // f(T) -> Result<U, E>
  template <class F>
  constexpr auto and_then(F&& f) && {
    using R = std::invoke_result_t<F, T&&>;
    // Even in this && method *this is an lvalue, so the std::move is what hands f the value as
    // T&&. On an error f is not called and the error moves into f's own Result type.
    if (has_value()) return std::forward<F>(f)(std::move(**this));
    return R(Unexpected<E>(std::move(*this).error()));
  }
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = std::invoke_result_t<F, const T&>;
    if (has_value()) return std::forward<F>(f)(**this);
    return R(Unexpected<E>(error()));
  }
  // f(T) -> U
  template <class F>
  constexpr auto transform(F&& f) && {
    using U = std::invoke_result_t<F, T&&>;
    if (!has_value()) return Result<U, E>(Unexpected<E>(std::move(*this).error()));
    // A void result cannot be passed to a constructor, so f is called on its own and success
    // becomes a Result<void, E>.
    if constexpr (std::is_void_v<U>) {
      std::forward<F>(f)(std::move(**this));
      return Result<U, E>();
    } else {
      // An f that returns a Result ends up nested here; and_then is the flat form.
      return Result<U, E>(std::forward<F>(f)(std::move(**this)));
    }
  }
  // f(E) -> G
  template <class F>
  constexpr auto transform_error(F&& f) && {
    using G = std::invoke_result_t<F, E&&>;
    if (has_value()) return Result<T, G>(std::move(**this));
    return Result<T, G>(Unexpected<G>(std::forward<F>(f)(std::move(*this).error())));
  }
  // f(E) -> Result<T, G>
  template <class F>
  constexpr auto or_else(F&& f) && {
    using R = std::invoke_result_t<F, E&&>;
    if (has_value()) return R(std::move(**this));
    return std::forward<F>(f)(std::move(*this).error());
  }

  // The index is compared too, so a value and an error differ even if their contents are equal.
  friend constexpr bool operator==(const Result& a, const Result& b) { return a.v_ == b.v_; }

 private:
  constexpr void check_value() const {
    if (!has_value()) detail::bad_result_access("value() of a Result that holds an error");
  }
  constexpr void check_error() const {
    if (has_value()) detail::bad_result_access("error() of a Result that holds a value");
  }
  // Moving from a Result leaves the index as it was: has_value() still answers as before, but the
  // content is moved-from.
  std::variant<T, E> v_;
};

// A variant cannot hold void, so the error and a flag stand side by side. err_ exists on success
// too, which is why a success needs a default constructible E.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr Result() = default;
  template <class G, std::enable_if_t<std::is_constructible_v<E, const G&>, int> = 0>
  constexpr Result(const Unexpected<G>& u) : err_(u.error()), ok_(false) {}
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  constexpr Result(Unexpected<G>&& u) : err_(std::move(u).error()), ok_(false) {}

  constexpr bool has_value() const { return ok_; }
  constexpr explicit operator bool() const { return ok_; }
  // Returns nothing but still aborts on an error; QS_TRY can therefore end with value() for a void
  // Result too.
  constexpr void value() const {
    if (!ok_) detail::bad_result_access("value() of a Result that holds an error");
  }
  constexpr void operator*() const { value(); }
  constexpr E& error() & { check_error(); return err_; }
  constexpr const E& error() const& { check_error(); return err_; }
  constexpr E&& error() && { check_error(); return std::move(err_); }

  template <class F>
  constexpr auto and_then(F&& f) && {
    using R = std::invoke_result_t<F>;
    if (ok_) return std::forward<F>(f)();
    return R(Unexpected<E>(std::move(err_)));
  }
  template <class F>
  constexpr auto transform_error(F&& f) && {
    using G = std::invoke_result_t<F, E&&>;
    if (ok_) return Result<void, G>();
    return Result<void, G>(Unexpected<G>(std::forward<F>(f)(std::move(err_))));
  }

  friend constexpr bool operator==(const Result& a, const Result& b) {
    // err_ counts only when both failed; two successes are equal whatever it holds.
    return a.ok_ == b.ok_ && (a.ok_ || a.err_ == b.err_);
  }

 private:
  constexpr void check_error() const {
    if (ok_) detail::bad_result_access("error() of a Result that holds a value");
  }
  E err_{};
  bool ok_ = true;
};

}  // namespace qs

// QS_TRY(expr): evaluates a Result; on error returns the error from the
// enclosing function, otherwise yields the value (GCC/clang statement expression).
#define QS_TRY(...)                                                   \
  ({                                                                  \
    auto qs_try_result_ = (__VA_ARGS__);                              \
    if (!qs_try_result_.has_value())                                  \
      return ::qs::unexpected(std::move(qs_try_result_).error());     \
    std::move(qs_try_result_).value();                                \
  })

// QS_CO_TRY(expr): the same for coroutines.
#define QS_CO_TRY(...)                                                \
  ({                                                                  \
    auto qs_try_result_ = (__VA_ARGS__);                              \
    if (!qs_try_result_.has_value())                                  \
      co_return ::qs::unexpected(std::move(qs_try_result_).error());  \
    std::move(qs_try_result_).value();                                \
  })
