// fill_text: puts values into the "{}" places of the engine's fixed texts, in order.
//
// The toolchain has no std::format yet; the fixed texts only ever need plain substitution.
//
//   fill_text("max rounds ({}) reached", {std::to_string(cap)});  // "max rounds (50) reached"
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vintrel::kernel {

// Replaces each "{}" of `pattern` by the next value; places beyond the values stay as written.
[[nodiscard]] inline std::string fill_text(std::string_view pattern,
                                           std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size());
  const std::string_view* next = values.begin();
  std::size_t at = 0;
  while (true) {
    const std::size_t place = pattern.find("{}", at);
    if (place == std::string_view::npos || next == values.end()) break;
    out.append(pattern.substr(at, place - at));
    out.append(*next++);
    at = place + 2;
  }
  out.append(pattern.substr(at));
  return out;
}

}  // namespace vintrel::kernel
