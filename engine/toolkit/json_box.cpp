/*
 * Keeps the value on the heap and allocates lazily: reading an empty box yields one shared null,
 * while mutable access first gives the box a null of its own.
 */
#include "engine/toolkit/json_box.h"

#include "engine/toolkit/json.h"

namespace vintrel::json {

namespace {

const Json& null_value() {
  static const Json null;
  return null;
}

}  // namespace

Box::Box() noexcept = default;

Box::Box(Json value) : value_(std::make_unique<Json>(std::move(value))) {}

Box::Box(const Box& other)
    : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}

Box::Box(Box&& other) noexcept = default;

Box& Box::operator=(const Box& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<Json>(*other.value_) : nullptr;
  return *this;
}

Box& Box::operator=(Box&& other) noexcept = default;

Box::~Box() = default;

const Json& Box::operator*() const {
  return value_ ? *value_ : null_value();
}

Json& Box::operator*() {
  if (!value_) value_ = std::make_unique<Json>();
  return *value_;
}

// Both sides go through the const overload, so an empty box equals one holding an explicit null
// and comparing allocates nothing.
bool operator==(const Box& a, const Box& b) {
  return *a == *b;
}

}  // namespace vintrel::json
