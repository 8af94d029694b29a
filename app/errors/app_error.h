// AppError: the one error value of the desktop host.
//
// Every host service (the project registry, the session store, the settings files...) returns it
// from each operation that can fail, and an IPC command that fails answers its display text as
// the error string, so the front end sees "会话不存在", never a structure. It is a plain value with
// exactly three forms: a user-facing message (`Msg`), an operating-system I/O error (`Io`) and a
// JSON error (`Json`). There is no chain of causes inside it: context goes into a `Msg` text.
//
//   Result<void, AppError> save() {
//     if (name.empty()) return Err(AppError::msg("项目不存在"));
//     if (std::error_code failed = write(); failed) return Err(AppError(failed));  // Io
//     return {};
//   }
//   reply_error(std::move(error).into_text());
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "engine/toolkit/json_fwd.h"

namespace kelvane::errors {

class AppError {
 public:
  // A user-facing message, displayed exactly as stored.
  struct Msg {
    std::string text;
    friend bool operator==(const Msg&, const Msg&) = default;
  };
  // An operating-system I/O error, unchanged: its code carries the kind and the errno value.
  struct Io {
    std::error_code code;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // The JSON layer's error, unchanged.
  struct Json {
    vintrel::json::JsonError error;
    friend bool operator==(const Json&, const Json&) = default;
  };
  using Value = std::variant<Msg, Io, Json>;

  // A `Msg` holding a copy of `text` (an empty text gives an empty message).
  [[nodiscard]] static AppError msg(std::string_view text);

  // The implicit conversions of a failing file or JSON step, so that `return Err(code);` works in
  // any function returning `Result<T, AppError>`.
  AppError(std::error_code code) : value_(Io{code}) {}                          // NOLINT: implicit
  AppError(vintrel::json::JsonError error) : value_(Json{std::move(error)}) {}  // NOLINT: implicit

  [[nodiscard]] const Value& value() const { return value_; }
  [[nodiscard]] bool is_msg() const { return std::holds_alternative<Msg>(value_); }
  [[nodiscard]] bool is_io() const { return std::holds_alternative<Io>(value_); }
  [[nodiscard]] bool is_json() const { return std::holds_alternative<Json>(value_); }

  // The message as stored; for `Io` the operating system's description of the error; for `Json`
  // the JSON layer's own text. Nothing is added.
  [[nodiscard]] std::string display() const;
  // The display text, consuming the error: how an `AppError` reaches the front end.
  [[nodiscard]] std::string into_text() &&;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  explicit AppError(Value value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace kelvane::errors
