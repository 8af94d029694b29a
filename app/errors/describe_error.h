// `describe_error`: one line of text for an error and its chain of causes.
//
// The host words a failure for the user with everything that led to it ("无法连接服务：" followed
// by the described error of a failed request, say). Any error that can name its cause implements
// `ChainedError`; `describe_error` joins the display texts of the error and its causes with " → ",
// dropping a text that repeats the one just before it (a wrapper that shows its source's text).
//
//   class RequestError : public errors::ChainedError {
//     std::string display() const override { return "request failed"; }
//     const ChainedError* source() const override { return &transport_; }
//   };
//   errors::describe_error(failure);  // "request failed → connection refused"
#pragma once

#include <string>
#include <string_view>

namespace kelvane::errors {

// The separator between two texts of a described chain: a space, U+2192 and a space.
inline constexpr std::string_view kCauseSeparator = " \u2192 ";

// An error that can show itself and name the error that caused it.
class ChainedError {
 public:
  virtual ~ChainedError() = default;

  [[nodiscard]] virtual std::string display() const = 0;
  // The error that caused this one; none by default.
  [[nodiscard]] virtual const ChainedError* source() const { return nullptr; }
};

// The display texts of `error` and of every cause down the whole chain, joined with
// `kCauseSeparator`; a text equal to the one before it is left out. Does not own `error`.
[[nodiscard]] std::string describe_error(const ChainedError& error);

}  // namespace kelvane::errors
