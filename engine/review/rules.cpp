/*
 * Picks review rules for changed files by file name and renders the rule texts as one prompt
 * section. A path is reduced to its lowered last component and tried against the pattern table
 * from the top; the id found there is looked up in a map parsed on first use from one embedded
 * text. The parsed ids and texts are views into that embedded text, so it must stay in place for
 * as long as they are used. The low-signal test and the diff reader work without the table.
 */
#include "engine/review/rules.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "engine/review/embedded_texts.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::review {
namespace {

struct Pattern {
  // Must be written in lower case, because the file name is lowered before it is compared.
  std::string_view pattern;
  // An id that should match a marker line of the embedded rules; several patterns may share one.
  std::string_view rule;
};

// Matching order: the first pattern that matches names the rule.
constexpr std::array<Pattern, 84> kRuleTable = {{
    {"build.gradle", "build_gradle"},
    {"pom.xml", "pom_xml"},
    {"package.json", "package_json"},
    {"requirements*.txt", "python_deps"},
    {"pyproject.toml", "python_deps"},
    {"setup.py", "python_deps"},
    {"setup.cfg", "python_deps"},
    {"pipfile", "python_deps"},
    {"readme*.md", "markdown"},
    {"*.md", "markdown"},
    {"*.markdown", "markdown"},
    {"dockerfile", "dockerfile"},
    {"dockerfile.*", "dockerfile"},
    {"*.dockerfile", "dockerfile"},
    {"makefile", "makefile"},
    {"gnumakefile", "makefile"},
    {"*.mk", "makefile"},
    {"cmakelists.txt", "cmake"},
    {"*.cmake", "cmake"},
    {"*mapper*.xml", "mapper_dao_xml"},
    {"*dao*.xml", "mapper_dao_xml"},
    {"*.go", "go"},
    {"*.js", "ts"},
    {"*.jsx", "ts"},
    {"*.ts", "ts"},
    {"*.tsx", "ts"},
    {"*.mjs", "ts"},
    {"*.vue", "ts"},
    {"*.py", "python"},
    {"*.java", "java"},
    {"*.kt", "kotlin"},
    {"*.kts", "kotlin"},
    {"*.ets", "arkts"},
    {"*.sql", "sql"},
    {"*.sh", "shell"},
    {"*.bash", "shell"},
    {"*.c", "c"},
    {"*.h", "c"},
    {"*.cj", "cangjie"},
    {"*.cc", "cpp"},
    {"*.cpp", "cpp"},
    {"*.cxx", "cpp"},
    {"*.hpp", "cpp"},
    {"*.rs", "rust"},
    {"*.rb", "ruby"},
    {"*.php", "php"},
    {"*.cs", "csharp"},
    {"*.swift", "swift"},
    {"*.m", "objc"},
    {"*.mm", "objc"},
    {"*.dart", "dart"},
    {"*.scala", "scala"},
    {"*.groovy", "groovy"},
    {"*.lua", "lua"},
    {"*.pl", "perl"},
    {"*.pm", "perl"},
    {"*.r", "r"},
    {"*.ex", "elixir"},
    {"*.exs", "elixir"},
    {"*.erl", "erlang"},
    {"*.hrl", "erlang"},
    {"*.hs", "haskell"},
    {"*.clj", "clojure"},
    {"*.cljs", "clojure"},
    {"*.cljc", "clojure"},
    {"*.sol", "solidity"},
    {"*.tf", "terraform"},
    {"*.tfvars", "terraform"},
    {"*.proto", "protobuf"},
    {"*.graphql", "graphql"},
    {"*.gql", "graphql"},
    {"*.html", "html"},
    {"*.htm", "html"},
    {"*.css", "css"},
    {"*.scss", "css"},
    {"*.sass", "css"},
    {"*.less", "css"},
    {"*.properties", "properties"},
    {"*.yaml", "yaml"},
    {"*.yml", "yaml"},
    {"*.json", "json"},
    {"*.json5", "json"},
    {"*.xml", "xml"},
    {"*.toml", "toml"},
}};

// Compared with the end of the whole lowered path, so ".lock" also covers names such as
// "poetry.lock".
constexpr std::array<std::string_view, 11> kLowSignalSuffixes = {
    ".lock",          "cargo.lock", "go.sum", "package-lock.json",
    "pnpm-lock.yaml", "yarn.lock",  ".md",    ".markdown",
    ".txt",           ".rst",       ".adoc"};
// Compared with the whole file name: "ci/manifest.yml" matches, "app-manifest.yml" does not.
constexpr std::array<std::string_view, 7> kLowSignalNames = {
    ".packaged",          "manifest.yml",       "manifest.yaml",       "commands.json",
    ".audit-result.json", ".submit-state.json", ".feedback-state.json"};

// Starts a line that opens a rule; the remainder of that line is the rule's id.
constexpr std::string_view kRuleMarker = "=== ";

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The rule texts of the embedded file by id, read once.
const std::map<std::string_view, std::string_view>& rule_texts() {
  static const std::map<std::string_view, std::string_view> texts = [] {
    std::map<std::string_view, std::string_view> parsed;
    const std::string_view all = review_rules_text();
    std::string_view id;
    std::size_t body_start = 0;
    std::size_t at = 0;
    // The bound is inclusive so that `at` may equal the size, where the line is empty; the step
    // past it ends the loop.
    while (at <= all.size()) {
      const std::size_t end = std::min(all.find('\n', at), all.size());
      const std::string_view line = all.substr(at, end - at);
      if (line.starts_with(kRuleMarker)) {
        // A marker closes the rule before it, whose body ends where this line starts. Text ahead
        // of the first marker has no id and is dropped, and for a repeated id `emplace` keeps the
        // first body.
        if (!id.empty()) parsed.emplace(id, utf8::trim(all.substr(body_start, at - body_start)));
        id = line.substr(kRuleMarker.size());
        // Clamped because a marker on an unterminated last line puts `end + 1` past the end, where
        // `substr` would throw.
        body_start = std::min(end + 1, all.size());
      }
      at = end + 1;
    }
    // The last rule has no marker after it to close it, so it is stored here.
    if (!id.empty()) parsed.emplace(id, utf8::trim(all.substr(body_start)));
    return parsed;
  }();
  return texts;
}

}  // namespace

// Splits the pattern at its asterisks and matches the pieces from left to right, each against what
// the earlier ones left. For "requirements*.txt" and "requirements-dev.txt", the first piece is
// cut off the front and the rest, "-dev.txt", ends with ".txt", so the name matches.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  if (pattern.find('*') == std::string_view::npos) return pattern == name;
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t star = pattern.find('*', at);
    // Without a further asterisk `star` is `npos`, and the oversized length is cut to the end of
    // the pattern.
    const std::string_view piece = pattern.substr(at, star - at);
    if (!piece.empty()) pieces.push_back(piece);
    if (star == std::string_view::npos) break;
    at = star + 1;
  }
  const bool anchored_start = !pattern.starts_with('*');
  const bool anchored_end = !pattern.ends_with('*');
  std::string_view rest = name;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (i == 0 && anchored_start) {
      if (!rest.starts_with(piece)) return false;
      // Matched text is consumed so that two pieces cannot share it: "a*a" does not match "a".
      rest.remove_prefix(piece.size());
    } else if (i + 1 == pieces.size() && anchored_end) {
      return rest.ends_with(piece);
    } else {
      // The leftmost occurrence is enough, since it leaves the longest rest for the pieces that
      // follow.
      const std::size_t found = rest.find(piece);
      if (found == std::string_view::npos) return false;
      rest.remove_prefix(found + piece.size());
    }
  }
  // Reached only when the pattern ends with an asterisk, which covers whatever is left of the
  // name, even nothing.
  return true;
}

std::optional<std::string_view> match_rule(std::string_view path) {
  const std::string name = text::ascii_lower(last_component(path));
  // Specific names have to stand above general ones: "UserMapper.xml" stops at "*mapper*.xml" and
  // never gets to "*.xml".
  for (const Pattern& row : kRuleTable) {
    if (wildcard_match(row.pattern, name)) return row.rule;
  }
  return std::nullopt;
}

std::optional<std::string_view> rule_text(std::string_view id) {
  const auto& texts = rule_texts();
  const auto found = texts.find(id);
  if (found == texts.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string_view> rule_ids() {
  std::vector<std::string_view> ids;
  for (const auto& [id, text] : rule_texts()) ids.push_back(id);
  return ids;
}

std::string render_rules_section(const std::vector<std::string>& paths) {
  // The file views point into `paths`, which outlives this map. A path listed twice is shown
  // twice.
  std::map<std::string_view, std::vector<std::string_view>> matched;  // byte order of ids
  for (const std::string& path : paths) {
    if (const auto rule = match_rule(path)) matched[*rule].push_back(path);
  }
  if (matched.empty()) return {};
  std::string section =
      "## Targeted review focus for this batch (each rule applies ONLY to its listed files)\n\n";
  for (const auto& [rule, files] : matched) {
    const std::string_view body = utf8::trim(rule_text(rule).value_or(""));
    // A rule without text would leave a heading with nothing under it, so its block is left out.
    if (body.empty()) continue;
    section += "### Applies to: ";
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i > 0) section += ", ";
      section += files[i];
    }
    section += '\n';
    section += body;
    section += "\n\n";
  }
  // Trimming the end leaves a prefix of the section, so its size is the new length; this drops the
  // blank line after the last block.
  section.resize(utf8::trim_end(section).size());
  return section;
}

bool is_low_signal_file(std::string_view path) {
  const std::string lowered = text::ascii_lower(path);
  const std::string_view view = lowered;
  if (std::any_of(kLowSignalSuffixes.begin(), kLowSignalSuffixes.end(),
                  [&](std::string_view suffix) { return view.ends_with(suffix); })) {
    return true;
  }
  const std::string_view name = last_component(view);
  return std::find(kLowSignalNames.begin(), kLowSignalNames.end(), name) != kLowSignalNames.end();
}

std::vector<std::string> changed_files_from_diff(std::string_view diff) {
  std::vector<std::string> files;
  for (const std::string_view line : text::split_lines(diff)) {
    if (!line.starts_with("+++ ")) continue;
    std::string_view path = utf8::trim(line.substr(4));
    if (path == "/dev/null") continue;
    // Git puts "b/" before the new path, so "+++ b/src/a.rs" gives "src/a.rs"; a header without it
    // is kept as it stands.
    if (path.starts_with("b/")) path.remove_prefix(2);
    if (path.empty()) continue;
    // A linear search instead of a set keeps the order of first appearance.
    if (std::find(files.begin(), files.end(), path) == files.end()) files.emplace_back(path);
  }
  return files;
}

}  // namespace vintrel::review
