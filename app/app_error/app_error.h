// AppError: the host's error value, carried by the results of the host's services and turned
// into one plain message text at the IPC boundary (the text the front end shows).
//
//   if (!row) return Err(AppError::msg("会话不存在"));
//   ...
//   reply_error(error.message);
#pragma once

#include <string>
#include <utility>

namespace kelvane {

struct AppError {
  std::string message;

  static AppError msg(std::string text) { return AppError{std::move(text)}; }

  friend bool operator==(const AppError&, const AppError&) = default;
};

}  // namespace kelvane
