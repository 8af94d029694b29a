// Helpers for the engine's tagged values: structs whose `form` member is a std::variant of nested
// structs, constructible implicitly from any one of them, with `is<F>()` and `get_if<F>()`.
//
//   struct Shape : FormAccess<Shape> {
//     struct Circle { double r; };
//     struct Square { double side; };
//     using Form = std::variant<Circle, Square>;
//     template <FormOf<Form> F>
//     Shape(F&& form) : form(std::forward<F>(form)) {}
//     Form form;
//   };
//
//   if (const auto* circle = shape.get_if<Shape::Circle>()) area = pi * circle->r * circle->r;
#pragma once

#include <type_traits>
#include <variant>

namespace vintrel::kernel {

namespace detail {
template <class T, class Variant>
struct IsFormOf : std::false_type {};
template <class T, class... Forms>
struct IsFormOf<T, std::variant<Forms...>> : std::disjunction<std::is_same<T, Forms>...> {};
}  // namespace detail

// True when `F`, without reference and cv-qualifiers, is one of the alternatives of `Variant`.
template <class F, class Variant>
concept FormOf = detail::IsFormOf<std::remove_cvref_t<F>, Variant>::value;

// Gives a tagged value `is<F>()` and `get_if<F>()` over its `form` member.
template <class Derived>
struct FormAccess {
  template <class F>
  bool is() const {
    return std::holds_alternative<F>(self().form);
  }
  template <class F>
  const F* get_if() const {
    return std::get_if<F>(&self().form);
  }
  template <class F>
  F* get_if() {
    return std::get_if<F>(&static_cast<Derived&>(*this).form);
  }

  friend bool operator==(const FormAccess&, const FormAccess&) = default;

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace vintrel::kernel
