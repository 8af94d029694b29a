// GlobMatcher: the glob patterns of the glob tool and of search_replace's file filter, matched
// against paths relative to a base.
//
// "*" matches a run of characters other than "/", "?" one character other than "/", "[...]" a
// character class ("[!...]" negated; never "/"), and with `Separator::Any` all three match "/" as
// well. "{a,b}" matches any of its comma-separated alternatives (empty ones dropped; groups may
// nest), "**" as a whole component any number of directories, none included ("**/x" matches "x",
// "a/**" everything below "a"), and "\" escapes the next character. Matching is case-sensitive
// and covers the whole path.
//
//   auto glob = GlobMatcher::compile("src/**/*.{ts,tsx}");
//   if (!glob) return err("glob: invalid pattern '...': " + glob.error());
//   glob->matches("src/app/main.tsx");  // true
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/result.h"

namespace vintrel::tools {

class GlobMatcher {
 public:
  // The most alternatives the braces of one pattern may expand to.
  static constexpr std::size_t kMaxAlternatives = 4096;

  // Whether "*", "?" and classes may match "/". "**" components mean the same in both.
  enum class Separator { Literal, Any };

  // Fails with a text naming what is wrong: an unclosed class or group, a "}" without "{", a
  // trailing "\", or braces that expand to more than `kMaxAlternatives` patterns.
  [[nodiscard]] static Result<GlobMatcher, std::string>
  compile(std::string_view pattern, Separator separator = Separator::Literal);

  // Whether `path` ("/"-separated, relative to the base) matches.
  [[nodiscard]] bool matches(std::string_view path) const;

 private:
  GlobMatcher(std::vector<std::string> alternatives, Separator separator)
      : alternatives_(std::move(alternatives)), separator_(separator) {}

  std::vector<std::string> alternatives_;  // brace-free patterns; any one matching is a match
  Separator separator_;
};

}  // namespace vintrel::tools
