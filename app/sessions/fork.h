// The naming rules of a forked session: a fork of "Refactor" or of "Refactor (2) · 03-04 10:15" is
// called "Refactor (n) · mm-dd HH:MM", n one more than the largest number any stored session of
// that base carries (the base itself carries 1), so repeated forks count on instead of nesting
// brackets and times.
//
//   const std::string base = fork_base_name(source.name);          // "Refactor"
//   fork_name_number(base, "Refactor (2) · 03-04 10:15");           // 2
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::sessions {

// The name without a trailing " · mm-dd HH:MM" (exactly 15 bytes: space, U+00B7, space, two
// digits, "-", two digits, space, two digits, ":", two digits); other names unchanged.
[[nodiscard]] std::string_view strip_fork_time_suffix(std::string_view name);
// The time suffix stripped, then a trailing " (digits)" bracket; "Notes (draft)" keeps its bracket.
[[nodiscard]] std::string fork_base_name(std::string_view name);
// The number `existing` carries for `base` after its time suffix is stripped: 1 for the base
// itself, n for "base (n)" (decimal digits, an optional leading "+", within 32 bits), else none.
[[nodiscard]] std::optional<std::uint32_t> fork_name_number(std::string_view base,
                                                            std::string_view existing);

}  // namespace kelvane::sessions
