// The review impact plan: a short, deterministic guide derived from a unified diff alone. It
// lists the changed files, the high-risk targets (named code regions a hunk changes, state and
// lifecycle tokens, declarations on added lines) with the code-graph tools to use on each, and
// lifecycle contract checks for hunks that move terminal events around update emissions.
//
//   std::string plan = render_review_impact_plan(diff);
//   // "## Review impact plan (deterministic, code-graph guided)\n\n..."
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::review {

inline constexpr std::string_view kKindChangedSymbol = "changed symbol";
inline constexpr std::string_view kKindStateLifecycle = "state/lifecycle";

// One target; ordered by file, symbol, kind and reason.
struct Target {
  std::string file;
  std::string symbol;
  std::string kind;
  std::string reason;

  friend auto operator<=>(const Target&, const Target&) = default;
};

// The most targets a plan lists.
inline constexpr std::size_t kMaxTargets = 24;

// The pieces of `text` between characters other than ASCII letters, digits and "_", each without
// its leading and trailing "_", empty pieces dropped.
[[nodiscard]] std::vector<std::string_view> symbol_words(std::string_view text);
// At least three bytes, not a stop word, with a letter, and holding "_" or starting upper-case.
[[nodiscard]] bool is_symbol_like(std::string_view word);

// The targets of `diff`, the first `kMaxTargets` in order.
[[nodiscard]] std::vector<Target> review_targets(std::string_view diff);
// The lifecycle contract checks of `diff`, in byte order.
[[nodiscard]] std::set<std::string> lifecycle_contract_checks(std::string_view diff);

// The whole plan.
[[nodiscard]] std::string render_review_impact_plan(std::string_view diff);

}  // namespace vintrel::review
