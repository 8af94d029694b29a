// The targeted review rules: which review focus a changed file gets from its name, and the
// section of the review task that lists, per rule, the files of one batch it applies to. Beside
// them the two small readers of a diff that the impact plan needs: which files a unified diff
// changes, and which of them carry too little code to plan around.
//
// All of it is text in, text out: nothing here reads a file.
//
//   match_rule("src/Package.JSON");                 // "package_json"
//   render_rules_section({"b.py", "a.go", "c.py"});  // the go rule, then python for b.py, c.py
//   changed_files_from_diff(diff);                   // {"src/a.rs", "README.md"}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::review {

// The rule id of the first pattern of the rule table that the path's file name (the part after
// its last "/", ASCII letters lowered) matches; none when no pattern does.
[[nodiscard]] std::optional<std::string_view> match_rule(std::string_view path);

// Whether `name` matches `pattern`, whose asterisks each stand for any run of characters.
[[nodiscard]] bool wildcard_match(std::string_view pattern, std::string_view name);

// The text of the rule `id`, without white space around it; none for an id the rules do not have.
[[nodiscard]] std::optional<std::string_view> rule_text(std::string_view id);
// Every rule id, in byte order.
[[nodiscard]] std::vector<std::string_view> rule_ids();

// "## Targeted review focus for this batch ..." with one "### Applies to: " block per matched
// rule (rule ids in byte order, paths in input order), without trailing white space; the empty
// text when no path matches a rule.
[[nodiscard]] std::string render_rules_section(const std::vector<std::string>& paths);

// Lock files, documents and a few generated state files.
[[nodiscard]] bool is_low_signal_file(std::string_view path);

// The paths of the diff's "+++ " headers, without a leading "b/", in order of first appearance;
// "/dev/null" (a deleted file) gives none.
[[nodiscard]] std::vector<std::string> changed_files_from_diff(std::string_view diff);

}  // namespace vintrel::review
