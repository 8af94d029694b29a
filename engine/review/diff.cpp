/*
 * Rewrites a unified diff so that its hunk lines carry line numbers. annotate_diff_line_numbers()
 * goes through the text once, line by line, and takes its two counters, one for each side, from
 * parse_hunk_header() at each readable hunk header. Between headers the counters only move
 * forward, and outside a hunk lines are copied unchanged.
 */
#include "engine/review/diff.h"

#include <array>
#include <charconv>

#include "engine/toolkit/utf8.h"

namespace vintrel::review {
namespace {

constexpr std::array<std::string_view, 12> kFileHeaderPrefixes = {
    "diff --git",  "index ",        "--- ",
    "+++ ",        "new file mode", "deleted file mode",
    "old mode",    "new mode",      "similarity index",
    "rename from", "rename to",     "Binary files"};

bool is_file_header(std::string_view line) {
  for (const std::string_view prefix : kFileHeaderPrefixes) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The number of "12" or "+12" in a range "12,4".
std::optional<std::size_t> parse_start(std::string_view range) {
  // Without a comma find() returns npos and the whole word is kept, as in "-7 +7", where the
  // counts are left out.
  range = range.substr(0, range.find(','));
  if (range.starts_with('+')) range.remove_prefix(1);
  if (range.empty()) return std::nullopt;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(range.data(), range.data() + range.size(), value);
  // Both overflow and trailing characters are refused, so "12x" gives none instead of 12.
  if (error != std::errc{} || end != range.data() + range.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<HunkStart> parse_hunk_header(std::string_view line) {
  if (!line.starts_with("@@")) return std::nullopt;
  // The search starts after the opening mark; text after the closing one, often a function name,
  // is not read as a range.
  const std::size_t close = line.find("@@", 2);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view ranges = utf8::trim(line.substr(2, close - 2));
  std::optional<std::size_t> old_start;
  std::optional<std::size_t> new_start;
  bool old_ok = false;
  bool new_ok = false;
  while (!ranges.empty()) {
    std::size_t end = 0;
    while (end < ranges.size() && !is_space(ranges[end])) ++end;
    const std::string_view word = ranges.substr(0, end);
    if (word.starts_with('-')) {
      old_start = parse_start(word.substr(1));
      old_ok = old_start.has_value();
    } else if (word.starts_with('+')) {
      new_start = parse_start(word.substr(1));
      new_ok = new_start.has_value();
    }
    while (end < ranges.size() && is_space(ranges[end])) ++end;
    ranges.remove_prefix(end);
  }
  if (!old_ok || !new_ok) return std::nullopt;
  return HunkStart{*old_start, *new_start};
}

std::string annotate_diff_line_numbers(std::string_view diff) {
  std::string out;
  out.reserve(diff.size() + diff.size() / 8);
  bool in_hunk = false;
  std::size_t old_line = 0;
  std::size_t new_line = 0;
  const auto numbered = [&out](std::size_t number, std::string_view line) {
    out += std::to_string(number);
    out += ": ";
    out += line;
  };
  std::size_t at = 0;
  while (true) {
    const std::size_t end = diff.find('\n', at);
    const std::string_view line = diff.substr(at, end == std::string_view::npos ? end : end - at);
    const bool last = end == std::string_view::npos;
    // The empty piece after a final line feed is no line of its own.
    if (last && line.empty() && at > 0) break;
    if (is_file_header(line)) {
      in_hunk = false;
      out += line;
    } else if (line.starts_with("@@")) {
      out += line;
      const std::optional<HunkStart> start = parse_hunk_header(line);
      // An unreadable header leaves numbering off, and the lines below it are copied as they are
      // until the next readable one.
      in_hunk = start.has_value();
      if (start) {
        old_line = start->old_start;
        new_line = start->new_start;
      }
    } else if (in_hunk && !line.empty()) {
      // front() needs a non-empty line, which the condition above ensures.
      switch (line.front()) {
      case '+': numbered(new_line++, line); break;
      case '-': numbered(old_line++, line); break;
      case '\\': out += line; break;
      default:
        // A context line exists on both sides, so both counters advance: after "@@ -10 +12 @@" one
        // context line is written as 12 and leaves them at 11 and 13, and a removed line that
        // follows is 11.
        numbered(new_line, line);
        ++old_line;
        ++new_line;
      }
    } else {
      out += line;
    }
    if (last) break;
    out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace vintrel::review
