// SemVer: a semantic version (major.minor.patch, an optional pre-release and build part), as the
// package information carries the application's version and as update versions are compared.
//
//   auto version = parse_semver("2.4.5");           // major 2, minor 4, patch 5
//   auto next = parse_semver("2.5.0-beta.1");
//   if (compare(*next, *version) > 0) ...          // a newer version
//
// Parsing is strict (SemVer 2.0.0): no leading "v", no leading zeros in numeric parts, no empty
// identifiers; a text that is not a version is refused rather than read as something near it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::context {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers after "-", empty when there are none
  std::string build;  // dot-separated identifiers after "+", empty when there are none

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// The error names the text and what is wrong with it.
[[nodiscard]] vintrel::Result<SemVer, std::string> parse_semver(std::string_view text);

// Precedence: negative when `a` comes before `b`, zero when equal, positive after. The build part
// takes no part in it, and a pre-release comes before its release.
[[nodiscard]] int compare(const SemVer& a, const SemVer& b);

// The order of the build parts, for a tie-break where precedence alone does not decide: none
// comes before any; identifiers left to right, all-digit ones before the others and by value
// (leading zeros ignored, at equal value the shorter text first), others bytewise; and a longer
// list after a shorter one that it extends. Negative, zero or positive as for `compare`.
[[nodiscard]] int compare_build(const SemVer& a, const SemVer& b);

// "major.minor.patch[-pre][+build]".
[[nodiscard]] std::string to_string(const SemVer& version);

}  // namespace kelvane::context
