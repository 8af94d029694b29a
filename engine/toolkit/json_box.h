// A JSON value held out of line, for structs that carry one (an event's payload, a tool's schema)
// in a header that must not include the JSON library: `Json` itself is only declared there
// (json_fwd.h), so it cannot be a member by value.
//
// A `Box` is a value like `Json`: copies are deep, comparison compares the values, and an empty
// box (default-constructed or moved from) reads as null, as a moved-from `Json` does. Whoever
// builds or reads the value includes engine/toolkit/json.h and goes through `*` and `->`.
//
// clang-format off
//   struct Request { std::string kind; json::Box payload; };
//   Request request{"approval", Json{{"tool", "bash"}}};
//   if (request.payload->is_object()) consume(std::move(*request.payload));
// clang-format on
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

#include "engine/toolkit/json_fwd.h"

namespace vintrel::json {

class Box {
 public:
  Box() noexcept;
  Box(Json value);  // NOLINT: implicit, a box stands for its value

  // Anything a `Json` is built from ("text", 7, nullptr, an initializer object), so that a box is
  // written as its value is.
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Box> &&
           !std::same_as<std::remove_cvref_t<T>, Json> && std::constructible_from<Json, T>)
      Box(T&& value)
      : Box(Json(std::forward<T>(value))) {}  // NOLINT: implicit

  Box(const Box& other);
  Box(Box&& other) noexcept;
  Box& operator=(const Box& other);
  Box& operator=(Box&& other) noexcept;
  ~Box();

  [[nodiscard]] const Json& operator*() const;
  [[nodiscard]] Json& operator*();
  [[nodiscard]] const Json* operator->() const { return &**this; }
  [[nodiscard]] Json* operator->() { return &**this; }

  friend bool operator==(const Box& a, const Box& b);

 private:
  std::unique_ptr<Json> value_;  // null: the value is null
};

}  // namespace vintrel::json
