/*
 * Reads version texts strictly into `SemVer` and orders them. Parsing peels the text from the
 * right, first the build part, then the pre-release, and splits what remains into three numbers.
 * The comparisons split the stored parts into identifiers again and compare these pairwise as
 * text, so long numeric ones cannot overflow. They do not validate, so values filled in by hand
 * need the form that parsing enforces.
 */
#include "app/context/semver.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace kelvane::context {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return !text.empty();
}

// The result has at least one part: empty text gives one empty part and `a..b` an empty middle
// one, which lets `valid_identifiers` refuse `1.0.0-` and `1.0.0+` without a separate test. The
// views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// A numeric part: digits only, no leading zero (except "0" itself), within 64 bits.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return false;
  // Digits alone can still overflow: 18446744073709551616, one above the 64-bit maximum, comes
  // back as an error here.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Identifiers of a pre-release (`numeric_rule`: numeric ones without leading zeros) or build part.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  for (std::string_view part : split_dots(text)) {
    if (part.empty()) return false;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
    }
    if (numeric_rule && all_digits(part) && part.size() > 1 && part.front() == '0') return false;
  }
  return true;
}

int compare_numbers(std::uint64_t a, std::uint64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros the longer number is the larger one; equal lengths compare as text.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
  }
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

vintrel::Result<SemVer, std::string> parse_semver(std::string_view text) {
  const auto refuse = [text](std::string_view why) {
    return vintrel::Err("invalid version `" + std::string(text) + "`: " + std::string(why));
  };
  SemVer version;
  std::string_view rest = text;
  // The `+` has to be cut off first because build metadata may hold a `-`: in `1.0.0+a-b`, a
  // search for `-` over the whole text would see a pre-release. Only the first `-` separates, so
  // `1.0.0-rc-1` has the pre-release `rc-1`.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    if (!valid_identifiers(build, false)) return refuse("malformed build metadata");
    version.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = rest.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return refuse("malformed pre-release");
    version.pre = std::string(pre);
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string_view> core = split_dots(rest);
  if (core.size() != 3) return refuse("expected major.minor.patch");
  if (!parse_number(core[0], version.major) || !parse_number(core[1], version.minor) ||
      !parse_number(core[2], version.patch)) {
    return refuse("each of major, minor and patch must be a number without leading zeros");
  }
  return version;
}

int compare(const SemVer& a, const SemVer& b) {
  if (const int order = compare_numbers(a.major, b.major); order != 0) return order;
  if (const int order = compare_numbers(a.minor, b.minor); order != 0) return order;
  if (const int order = compare_numbers(a.patch, b.patch); order != 0) return order;
  // Handled before splitting, since the empty part of a release would sort before `beta` and put
  // 2.5.0 ahead of 2.5.0-beta.1.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  const std::vector<std::string_view> left = split_dots(a.pre);
  const std::vector<std::string_view> right = split_dots(b.pre);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    if (const int order = compare_identifier(left[i], right[i]); order != 0) return order;
  }
  // The shared identifiers are all equal here, so the shorter list comes first: `beta` before
  // `beta.1`.
  return compare_numbers(left.size(), right.size());
}

int compare_build(const SemVer& a, const SemVer& b) {
  // The reverse of the pre-release rule in `compare`: a missing build part sorts first.
  if (a.build.empty() || b.build.empty()) {
    if (a.build.empty() == b.build.empty()) return 0;
    return a.build.empty() ? -1 : 1;
  }
  const std::vector<std::string_view> left = split_dots(a.build);
  const std::vector<std::string_view> right = split_dots(b.build);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const std::string_view l = left[i];
    const std::string_view r = right[i];
    int order = 0;
    if (all_digits(l) && all_digits(r)) {
      // By value: the digits after the leading zeros, then the shorter text first.
      const std::string_view l_value = l.substr(std::min(l.find_first_not_of('0'), l.size()));
      const std::string_view r_value = r.substr(std::min(r.find_first_not_of('0'), r.size()));
      // An identifier made only of zeros has nothing left after stripping, so `0` stands in for
      // it; empty text would not count as numeric.
      order = compare_identifier(l_value.empty() ? "0" : l_value, r_value.empty() ? "0" : r_value);
      // At equal value `7` comes before `007`, one digit against three. Without this step the two
      // would tie although their texts differ.
      if (order == 0) order = compare_numbers(l.size(), r.size());
    } else {
      order = compare_identifier(l, r);
    }
    if (order != 0) return order;
  }
  return compare_numbers(left.size(), right.size());
}

// For a parsed version this gives back the exact text that was read, since parsing refuses leading
// zeros and keeps both optional parts verbatim.
std::string to_string(const SemVer& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  if (!version.pre.empty()) text += "-" + version.pre;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

}  // namespace kelvane::context
