// Helpers for the engine's tagged values: structs whose `form` member is a std::variant of nested
// structs, constructible implicitly from any one of them.
//
//   struct Shape {
//     struct Circle { double r; };
//     struct Square { double side; };
//     using Form = std::variant<Circle, Square>;
//     template <FormOf<Form> F>
//     Shape(F&& form) : form(std::forward<F>(form)) {}
//     Form form;
//   };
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

}  // namespace vintrel::kernel
