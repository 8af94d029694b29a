// The rules of one git ignore file (".gitignore", ".ignore", ".git/info/exclude" or the global
// excludes file) and the decision they make for one path.
//
// Patterns follow git: "#" comments, "!" negation, a trailing "/" for directories only, a "/" at
// the start or in the middle anchors the pattern to the file's directory, otherwise it matches the
// last path component at any depth; "*", "?" and "[...]" never match "/", while "**/", "/**/" and
// "/**" span directories. The last pattern that matches decides.
//
//   auto rules = ignore::Gitignore::parse("*.o\n!keep.o\nbuild/\n");
//   rules.matched("src/main.o", false);  // Match::Ignore
//   rules.matched("src/keep.o", false);  // Match::Whitelist
//   rules.matched("build", true);        // Match::Ignore
//   rules.matched("build", false);       // Match::None (a file called build)
//
// A path in an ignored directory is not itself matched by the directory's pattern: walks prune the
// directory instead (see dir_ignore.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vintrel::search::ignore {

enum class Match {
  None,       // no pattern matched
  Ignore,     // the last matching pattern ignores the path
  Whitelist,  // the last matching pattern is negated ("!"): the path is explicitly kept
};

class Gitignore {
 public:
  // No patterns: every path gives Match::None.
  Gitignore() = default;

  // The patterns of `text`, the content of an ignore file.
  [[nodiscard]] static Gitignore parse(std::string_view text);

  // The patterns of the file at `file`. A file that is missing, unreadable or not a regular file
  // (a FIFO would block the reader) gives no patterns, as it does for git.
  [[nodiscard]] static Gitignore from_file(const std::filesystem::path& file);

  [[nodiscard]] bool empty() const { return rules_.empty(); }

  // True when some pattern is anchored, so callers must pass the whole relative path; when false,
  // the last component alone decides.
  [[nodiscard]] bool needs_full_path() const { return anchored_rules_; }

  // The decision for `path`, relative to the directory that holds the ignore file ("src/a.c", no
  // leading "./" or "/"); `is_dir` tells whether it names a directory.
  [[nodiscard]] Match matched(std::string_view path, bool is_dir) const;

 private:
  enum class Shape {
    Exact,   // no wildcard: byte comparison
    Suffix,  // "*" followed by plain text, e.g. "*.o"
    Glob,    // anything else
  };

  struct Rule {
    std::string pattern;  // wildcard text, without "!", the trailing "/" and a leading "/"
    std::string plain;    // Exact: the pattern; Suffix: the text after "*"
    // Glob: literal text every match must begin with, end with and contain, so most subjects are
    // turned away before the wildcard matcher runs (empty: no such text).
    std::string head;
    std::string tail;
    std::string needle;
    Shape shape = Shape::Glob;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole relative path, not the last component
  };

  // Rule indexes, last rule first, so a scan stops at the first rule that decides.
  using Candidates = std::vector<std::uint32_t>;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  [[nodiscard]] static bool rule_matches(const Rule& rule, std::string_view subject);
  // The index of the last rule of `candidates` that matches, or -1; rules at or below `floor`
  // are not looked at.
  [[nodiscard]] std::int64_t last_match(const Candidates& candidates, std::string_view path,
                                        std::string_view name, bool is_dir,
                                        std::int64_t floor) const;
  void index_rules();

  std::vector<Rule> rules_;
  bool anchored_rules_ = false;
  // A suffix rule with the last byte of its suffix, which turns most names away at once.
  struct SuffixRule {
    std::uint32_t index;
    char last;
  };

  // Exact rules by the text they equal (the name, or the whole path for anchored ones); suffix
  // rules (those with an empty suffix match every name and are among the other rules); every
  // other rule.
  std::unordered_map<std::string, Candidates, TextHash, std::equal_to<>> exact_names_;
  std::unordered_map<std::string, Candidates, TextHash, std::equal_to<>> exact_paths_;
  std::vector<SuffixRule> suffix_rules_;
  Candidates other_rules_;
};

// Git's wildcard matching of `text` against `pattern` ("*", "?", "[...]" with ranges, negation and
// "[:class:]" names, "\" escapes, and "**" as a whole path component). With `pathname` set,
// wildcards other than "**" do not match "/".
[[nodiscard]] bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

}  // namespace vintrel::search::ignore
