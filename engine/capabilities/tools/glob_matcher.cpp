#include "engine/capabilities/tools/glob_matcher.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/capabilities/search/ignore.h"

namespace vintrel::tools {
namespace {

// The index of the "]" that closes the class opened at pattern[open], read as the matcher reads
// it: a "]" right after "[" or "[!" is a member, "\" escapes, "[:name:]" is one member.
std::optional<std::size_t> class_end(std::string_view pattern, std::size_t open) {
  std::size_t at = open + 1;
  if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^')) ++at;
  if (at < pattern.size() && pattern[at] == ']') ++at;
  while (at < pattern.size()) {
    const char c = pattern[at];
    if (c == ']') return at;
    if (c == '\\') {
      at += 2;
      continue;
    }
    if (c == '[' && at + 1 < pattern.size() && pattern[at + 1] == ':') {
      const std::size_t close = pattern.find(":]", at + 2);
      if (close != std::string_view::npos) {
        at = close + 2;
        continue;
      }
    }
    ++at;
  }
  return std::nullopt;
}

// Expands the braces of a pattern into brace-free patterns, keeping escapes and classes as they
// are for the wildcard matcher.
class BraceExpansion {
 public:
  explicit BraceExpansion(std::string_view pattern) : pattern_(pattern) {}

  Result<std::vector<std::string>, std::string> run() {
    std::size_t at = 0;
    auto expanded = sequence(at, /*depth=*/0);
    if (!expanded) return expanded;
    if (at < pattern_.size()) return Err(std::string("unopened alternate group; missing '{'"));
    return expanded;
  }

 private:
  // A run of text and groups up to an unnested "," or "}" (inside a group) or the end.
  Result<std::vector<std::string>, std::string> sequence(std::size_t& at, int depth) {
    std::vector<std::string> results{std::string()};
    const auto append_text = [&](std::string_view text) {
      for (std::string& result : results) result += text;
    };
    while (at < pattern_.size()) {
      const char c = pattern_[at];
      if (c == '\\') {
        if (at + 1 >= pattern_.size()) return Err(std::string("dangling '\\'"));
        append_text(pattern_.substr(at, 2));
        at += 2;
        continue;
      }
      if (c == '[') {
        const std::optional<std::size_t> end = class_end(pattern_, at);
        if (!end) return Err(std::string("unclosed character class; missing ']'"));
        append_text(pattern_.substr(at, *end + 1 - at));
        at = *end + 1;
        continue;
      }
      if (c == '}') {
        if (depth == 0) return Err(std::string("unopened alternate group; missing '{'"));
        return results;
      }
      if (c == ',' && depth > 0) return results;
      if (c != '{') {
        append_text(pattern_.substr(at, 1));
        ++at;
        continue;
      }
      ++at;
      auto group = alternatives(at, depth + 1);
      if (!group) return Err(std::move(group).error());
      if (results.size() * group->size() > GlobMatcher::kMaxAlternatives) {
        return Err("the braces expand to more than " +
                   std::to_string(GlobMatcher::kMaxAlternatives) + " patterns");
      }
      std::vector<std::string> combined;
      combined.reserve(results.size() * group->size());
      for (const std::string& head : results) {
        for (const std::string& tail : *group) combined.push_back(head + tail);
      }
      results = std::move(combined);
    }
    if (depth > 0) return Err(std::string("unclosed alternate group; missing '}'"));
    return results;
  }

  // The alternatives of a group whose "{" is just behind `at`, up to and past its "}".
  Result<std::vector<std::string>, std::string> alternatives(std::size_t& at, int depth) {
    std::vector<std::string> options;
    for (;;) {
      auto option = sequence(at, depth);
      if (!option) return option;
      for (std::string& text : *option) {
        if (!text.empty()) options.push_back(std::move(text));
      }
      if (at >= pattern_.size()) return Err(std::string("unclosed alternate group; missing '}'"));
      if (pattern_[at++] == '}') break;  // else a ","
    }
    // A group of nothing but empty alternatives stands for the empty text.
    if (options.empty()) options.emplace_back();
    std::sort(options.begin(), options.end());
    options.erase(std::unique(options.begin(), options.end()), options.end());
    return options;
  }

  std::string_view pattern_;
};

}  // namespace

Result<GlobMatcher, std::string> GlobMatcher::compile(std::string_view pattern,
                                                      Separator separator) {
  VINTREL_TRY(std::vector<std::string> alternatives, BraceExpansion(pattern).run());
  return GlobMatcher(std::move(alternatives), separator);
}

bool GlobMatcher::matches(std::string_view path) const {
  return std::any_of(alternatives_.begin(), alternatives_.end(), [&](const std::string& glob) {
    return search::ignore::wildmatch(glob, path,
                                     /*pathname=*/separator_ == Separator::Literal);
  });
}

}  // namespace vintrel::tools
