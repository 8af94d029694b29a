#include "engine/capabilities/search/ignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <optional>
#include <vector>

namespace vintrel::search::ignore {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The outcome of matching a pattern suffix. The two abort values let an outer "*" stop trying
// longer prefixes once a shorter one has shown that no longer one can succeed; without them a
// pattern with many stars takes exponential time on a long path.
enum class Wild {
  Match,
  NoMatch,
  AbortAll,         // the text ran out: no outer star can help
  AbortToStarStar,  // a "*" met "/": only an outer "**" can help
};

bool is_class_member(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c) != 0;
  if (name == "alpha") return std::isalpha(c) != 0;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c) != 0;
  if (name == "digit") return c >= '0' && c <= '9';
  if (name == "graph") return std::isgraph(c) != 0;
  if (name == "lower") return c >= 'a' && c <= 'z';
  if (name == "print") return std::isprint(c) != 0;
  if (name == "punct") return std::ispunct(c) != 0;
  if (name == "space") return std::isspace(c) != 0;
  if (name == "upper") return c >= 'A' && c <= 'Z';
  if (name == "xdigit") return std::isxdigit(c) != 0;
  return false;
}

bool is_class_name(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kNames = {"alnum", "alpha", "blank", "cntrl",
                                                              "digit", "graph", "lower", "print",
                                                              "punct", "space", "upper", "xdigit"};
  for (std::string_view known : kNames) {
    if (name == known) return true;
  }
  return false;
}

// Matches the bracket expression that starts at pattern[p] == '[' against `c`. On return `p` is the
// index of the closing ']'. Returns AbortAll for a malformed expression (never matches anything).
Wild match_class(std::string_view pattern, std::size_t& p, unsigned char c) {
  ++p;
  if (p >= pattern.size()) return Wild::AbortAll;
  bool negated = false;
  if (pattern[p] == '!' || pattern[p] == '^') {
    negated = true;
    ++p;
  }
  bool matched = false;
  bool first = true;
  int previous = -1;  // the last single character, the low end of a possible range
  for (;; ++p) {
    if (p >= pattern.size()) return Wild::AbortAll;
    auto pc = static_cast<unsigned char>(pattern[p]);
    if (pc == ']' && !first) break;
    first = false;
    if (pc == '\\') {
      if (++p >= pattern.size()) return Wild::AbortAll;
      pc = static_cast<unsigned char>(pattern[p]);
      if (c == pc) matched = true;
      previous = pc;
      continue;
    }
    if (pc == '-' && previous >= 0 && p + 1 < pattern.size() && pattern[p + 1] != ']') {
      ++p;
      auto high = static_cast<unsigned char>(pattern[p]);
      if (high == '\\') {
        if (++p >= pattern.size()) return Wild::AbortAll;
        high = static_cast<unsigned char>(pattern[p]);
      }
      if (c >= previous && c <= high) matched = true;
      previous = -1;
      continue;
    }
    if (pc == '[' && p + 1 < pattern.size() && pattern[p + 1] == ':') {
      const std::size_t name_start = p + 2;
      const std::size_t close = pattern.find(":]", name_start);
      if (close != std::string_view::npos) {
        const std::string_view name = pattern.substr(name_start, close - name_start);
        if (!is_class_name(name)) return Wild::AbortAll;
        if (is_class_member(name, c)) matched = true;
        p = close + 1;
        previous = -1;
        continue;
      }
      // No ":]": the '[' is an ordinary member.
    }
    if (c == pc) matched = true;
    previous = pc;
  }
  return matched != negated ? Wild::Match : Wild::NoMatch;
}

Wild dowild(std::string_view pattern, std::string_view text, bool pathname) {
  std::size_t p = 0;
  std::size_t t = 0;
  for (; p < pattern.size(); ++p, ++t) {
    const char pc = pattern[p];
    if (t >= text.size() && pc != '*') return Wild::AbortAll;
    switch (pc) {
    case '\\':
      if (++p >= pattern.size()) return Wild::AbortAll;
      if (text[t] != pattern[p]) return Wild::NoMatch;
      break;
    case '?':
      if (pathname && text[t] == '/') return Wild::NoMatch;
      break;
    case '[': {
      const auto c = static_cast<unsigned char>(text[t]);
      const Wild member = match_class(pattern, p, c);
      if (member != Wild::Match) return member;
      if (pathname && c == '/') return Wild::NoMatch;
      break;
    }
    case '*': {
      const std::size_t first_star = p;
      bool match_slash = !pathname;
      if (p + 1 < pattern.size() && pattern[p + 1] == '*') {
        while (p + 1 < pattern.size() && pattern[p + 1] == '*') ++p;
        const std::size_t after = p + 1;
        const bool starts_component = first_star == 0 || pattern[first_star - 1] == '/';
        const bool ends_component =
            after == pattern.size() || pattern[after] == '/' ||
            (pattern[after] == '\\' && after + 1 < pattern.size() && pattern[after + 1] == '/');
        if (starts_component && ends_component) {
          // "**/" may stand for no directory at all: "a/**/b" matches "a/b".
          if (after < pattern.size() && pattern[after] == '/' &&
              dowild(pattern.substr(after + 1), text.substr(t), pathname) == Wild::Match) {
            return Wild::Match;
          }
          match_slash = true;
        }
      }
      const std::size_t rest = p + 1;
      if (rest == pattern.size()) {
        if (!match_slash && text.find('/', t) != std::string_view::npos) return Wild::NoMatch;
        return Wild::Match;
      }
      if (!match_slash && pattern[rest] == '/') {
        // One star followed by "/" takes the rest of the current component.
        const std::size_t slash = text.find('/', t);
        if (slash == std::string_view::npos) return Wild::NoMatch;
        t = slash;
        p = rest;  // the loop steps over the '/' of both
        continue;
      }
      const std::string_view tail = pattern.substr(rest);
      for (; t < text.size(); ++t) {
        const Wild outcome = dowild(tail, text.substr(t), pathname);
        if (outcome != Wild::NoMatch) {
          if (!match_slash || outcome != Wild::AbortToStarStar) return outcome;
        } else if (!match_slash && text[t] == '/') {
          return Wild::AbortToStarStar;
        }
      }
      return Wild::AbortAll;
    }
    default:
      if (text[t] != pc) return Wild::NoMatch;
      break;
    }
  }
  return t == text.size() ? Wild::Match : Wild::NoMatch;
}

bool has_wildcard(std::string_view text) {
  return text.find_first_of("*?[\\") != std::string_view::npos;
}

// The literal text a glob's matches must hold: the text before its first wildcard (`head`), after
// its last (`tail`) and the longest literal run between (`needle`). A "**" may stand for nothing,
// together with the "/" beside it, so a pattern holding one keeps its head alone; a bracket
// expression holding a "[:class:]" ends the reading, since its end is found only by matching.
struct GlobLiterals {
  std::string head;
  std::string tail;
  std::string needle;
};

// The index of the ']' that closes the bracket expression opening at `pattern[open]`; none when
// the expression holds a '[' or never closes.
std::optional<std::size_t> class_end(std::string_view pattern, std::size_t open) {
  std::size_t p = open + 1;
  if (p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^')) ++p;
  for (bool first = true; p < pattern.size(); ++p, first = false) {
    const char c = pattern[p];
    if (c == ']' && !first) return p;
    if (c == '[') return std::nullopt;
    if (c == '\\' && ++p >= pattern.size()) return std::nullopt;
  }
  return std::nullopt;
}

GlobLiterals glob_literals(std::string_view pattern) {
  GlobLiterals literals;
  std::vector<std::string> runs{std::string()};
  bool complete = true;  // the whole pattern was read
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    const char c = pattern[p];
    if (c == '\\') {
      if (++p >= pattern.size()) {
        complete = false;
        break;
      }
      runs.back().push_back(pattern[p]);
    } else if (c == '*' || c == '?') {
      runs.emplace_back();
    } else if (c == '[') {
      const std::optional<std::size_t> end = class_end(pattern, p);
      if (!end) {
        complete = false;
        break;
      }
      p = *end;
      runs.emplace_back();
    } else {
      runs.back().push_back(c);
    }
  }
  literals.head = runs.front();
  if (pattern.find("**") != std::string_view::npos || runs.size() < 2) return literals;
  if (complete) literals.tail = runs.back();
  const std::size_t middle_end = complete ? runs.size() - 1 : runs.size();
  for (std::size_t i = 1; i < middle_end; ++i) {
    if (runs[i].size() > literals.needle.size()) literals.needle = runs[i];
  }
  return literals;
}

// Removes the run of spaces at the end of `line` unless a backslash escapes them ("a\ " keeps one
// space, as git does).
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t keep = line.size();
  bool in_run = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (!in_run) keep = i;
      in_run = true;
      continue;
    }
    if (c == '\\') {
      if (++i >= line.size()) return line;
    }
    in_run = false;
    keep = line.size();
  }
  return in_run ? line.substr(0, keep) : line;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  return dowild(pattern, text, pathname) == Wild::Match;
}

Gitignore Gitignore::parse(std::string_view text) {
  Gitignore result;
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    line = trim_trailing_spaces(line);

    Rule rule;
    if (line.starts_with('!')) {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    rule.anchored = line.find('/') != std::string_view::npos;
    if (rule.anchored && line.starts_with('/')) line.remove_prefix(1);
    if (line.empty()) continue;

    rule.pattern = std::string(line);
    if (!has_wildcard(line)) {
      rule.shape = Shape::Exact;
      rule.plain = rule.pattern;
    } else if (!rule.anchored && line.front() == '*' && !has_wildcard(line.substr(1))) {
      rule.shape = Shape::Suffix;
      rule.plain = std::string(line.substr(1));
    } else {
      GlobLiterals literals = glob_literals(line);
      rule.head = std::move(literals.head);
      rule.tail = std::move(literals.tail);
      rule.needle = std::move(literals.needle);
    }
    result.anchored_rules_ = result.anchored_rules_ || rule.anchored;
    result.rules_.push_back(std::move(rule));
  }
  result.index_rules();
  return result;
}

void Gitignore::index_rules() {
  for (std::size_t i = rules_.size(); i-- > 0;) {
    const Rule& rule = rules_[i];
    const auto index = static_cast<std::uint32_t>(i);
    if (rule.shape == Shape::Exact) {
      (rule.anchored ? exact_paths_ : exact_names_)[rule.plain].push_back(index);
    } else if (rule.shape == Shape::Suffix && !rule.plain.empty()) {
      suffix_rules_.push_back({index, rule.plain.back()});
    } else {
      other_rules_.push_back(index);
    }
  }
}

Gitignore Gitignore::from_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    for (;;) {
      if (filled == text.size()) text.resize(text.size() + 4096);
      const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
  }
  ::close(fd);
  return parse(text);
}

bool Gitignore::rule_matches(const Rule& rule, std::string_view subject) {
  switch (rule.shape) {
  case Shape::Exact: return subject == rule.plain;
  case Shape::Suffix: return subject.ends_with(rule.plain);
  case Shape::Glob:
    return subject.starts_with(rule.head) && subject.ends_with(rule.tail) &&
           subject.find(rule.needle) != std::string_view::npos &&
           wildmatch(rule.pattern, subject, /*pathname=*/true);
  }
  return false;
}

std::int64_t Gitignore::last_match(const Candidates& candidates, std::string_view path,
                                   std::string_view name, bool is_dir, std::int64_t floor) const {
  for (const std::uint32_t index : candidates) {
    if (static_cast<std::int64_t>(index) <= floor) break;
    const Rule& rule = rules_[index];
    if (rule.dir_only && !is_dir) continue;
    if (rule_matches(rule, rule.anchored ? path : name)) return index;
  }
  return floor;
}

Match Gitignore::matched(std::string_view path, bool is_dir) const {
  if (rules_.empty()) return Match::None;
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last matching rule decides: each group of candidates only has to beat the best so far.
  std::int64_t last = -1;
  if (const auto found = exact_names_.find(name); found != exact_names_.end()) {
    last = last_match(found->second, path, name, is_dir, last);
  }
  if (const auto found = exact_paths_.find(path); found != exact_paths_.end()) {
    last = last_match(found->second, path, name, is_dir, last);
  }
  if (!name.empty()) {
    for (const SuffixRule& suffix : suffix_rules_) {
      if (static_cast<std::int64_t>(suffix.index) <= last) break;
      const Rule& rule = rules_[suffix.index];
      if (suffix.last != name.back() || (rule.dir_only && !is_dir)) continue;
      if (name.ends_with(rule.plain)) {
        last = suffix.index;
        break;
      }
    }
  }
  last = last_match(other_rules_, path, name, is_dir, last);
  if (last < 0) return Match::None;
  return rules_[static_cast<std::size_t>(last)].negated ? Match::Whitelist : Match::Ignore;
}

}  // namespace vintrel::search::ignore
