// Small matching helpers the shell checks share: a word against a fixed list, an option word, a
// part within a text.
//
//   if (is_one_of(name, kShells) && is_option(words[1])) ...
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace vintrel::tools::bash {

// True when `text` is one of the entries of `list`.
template <std::size_t N>
[[nodiscard]] bool is_one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// True for a word of more than one character that starts with "-": "-f", "--force", not "-".
[[nodiscard]] inline bool is_option(std::string_view word) {
  return word.size() > 1 && word.front() == '-';
}

// True when `part` occurs in `text`.
[[nodiscard]] inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace vintrel::tools::bash
