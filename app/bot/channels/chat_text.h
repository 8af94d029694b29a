// Small text helpers the channels share when they clean a chat message.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::bot {

// A failure's status or log text, where the value of a result is text as well.
struct FailureText {
  std::string text;
};

// Splits at runs of Unicode white space and joins the pieces with one space (so both ends are
// trimmed).
[[nodiscard]] std::string fold_white_space(std::string_view text);

}  // namespace kelvane::bot
