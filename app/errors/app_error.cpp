/*
 * Builds message errors and turns any of the three forms into display text.
 */
#include "app/errors/app_error.h"

#include <utility>

namespace kelvane::errors {

AppError AppError::msg(std::string_view text) {
  return AppError(Value(Msg{std::string(text)}));
}

std::string AppError::display() const {
  if (const Msg* message = std::get_if<Msg>(&value_)) return message->text;
  if (const Io* io = std::get_if<Io>(&value_)) return io->code.message();
  return std::get<Json>(value_).error.message;
}

std::string AppError::into_text() && {
  // Only the `Msg` text can be moved out; the other forms build theirs.
  if (Msg* message = std::get_if<Msg>(&value_)) return std::move(message->text);
  return display();
}

}  // namespace kelvane::errors
