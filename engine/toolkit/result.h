// Result<T, E>: the value of every fallible operation in the engine and the host.
//
// A Result holds either a value of type T or an error of type E. Errors are ordinary values: nothing
// in this code base signals failure by throwing across a module boundary.
//
//   Result<int, ParseError> parse_port(std::string_view text) {
//     if (text.empty()) return Err(ParseError{"empty port"});
//     return 8080;
//   }
//
//   auto port = parse_port(arg);
//   if (!port) return Err(port.error());
//   use(*port);
//
// `VINTREL_TRY(var, expr)` and `VINTREL_TRY_VOID(expr)` spell the early return of the error, for
// functions whose own Result has the same error type (or one constructible from it).
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vintrel {

// Wraps an error so that `return Err(e);` converts into any Result with a compatible error type.
template <class E>
class Err {
 public:
  explicit Err(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }
  const E& error() const& { return error_; }

 private:
  E error_;
};

template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, E>, "a Result's value and error types must differ");

 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Result> && std::is_constructible_v<T, U &&>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit

  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G> err) : state_(std::in_place_index<1>, std::move(err).error()) {}  // NOLINT: implicit

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return checked_value(); }
  const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return checked_error(); }
  const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
  E&& error() && { return std::move(checked_error()); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

  friend bool operator==(const Result&, const Result&) = default;

 private:
  T& checked_value() {
    assert(has_value() && "value() of a Result that holds an error");
    return std::get<0>(state_);
  }
  E& checked_error() {
    assert(!has_value() && "error() of a Result that holds a value");
    return std::get<1>(state_);
  }

  std::variant<T, E> state_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;

  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G> err) : error_(std::in_place, std::move(err).error()) {}  // NOLINT: implicit

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  E& error() & {
    assert(!has_value() && "error() of a Result that holds a value");
    return *error_;
  }
  const E& error() const& {
    assert(!has_value() && "error() of a Result that holds a value");
    return *error_;
  }
  E&& error() && {
    assert(!has_value() && "error() of a Result that holds a value");
    return std::move(*error_);
  }

  friend bool operator==(const Result&, const Result&) = default;

 private:
  std::optional<E> error_;
};

}  // namespace vintrel

#define VINTREL_CONCAT_INNER(a, b) a##b
#define VINTREL_CONCAT(a, b) VINTREL_CONCAT_INNER(a, b)

// Declares `var` from a Result-returning expression, or returns its error from the enclosing function.
#define VINTREL_TRY(var, expr)                                         \
  auto VINTREL_CONCAT(vintrel_try_, __LINE__) = (expr);                \
  if (!VINTREL_CONCAT(vintrel_try_, __LINE__))                         \
    return ::vintrel::Err(std::move(VINTREL_CONCAT(vintrel_try_, __LINE__)).error()); \
  var = std::move(VINTREL_CONCAT(vintrel_try_, __LINE__)).value()

// Evaluates a Result-returning expression and returns its error from the enclosing function.
#define VINTREL_TRY_VOID(expr)                                               \
  do {                                                                       \
    auto vintrel_try_void_ = (expr);                                         \
    if (!vintrel_try_void_) return ::vintrel::Err(std::move(vintrel_try_void_).error()); \
  } while (false)
