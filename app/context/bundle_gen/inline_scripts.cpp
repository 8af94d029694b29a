#include "app/context/bundle_gen/inline_scripts.h"

#include <cctype>

namespace kelvane::context::bundle_gen {
namespace {

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

std::size_t find_ignoring_case(std::string_view text, std::size_t from, std::string_view needle) {
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (starts_with_ignoring_case(text, at, needle)) return at;
  }
  return std::string_view::npos;
}

struct StartTag {
  std::size_t end = std::string_view::npos;  // just after the closing ">"
  bool has_src = false;
};

// Reads the attributes of a start tag from `at` (just after its name) to its ">", honouring
// quoted values, in which a ">" does not end the tag.
StartTag read_start_tag(std::string_view html, std::size_t at) {
  StartTag tag;
  while (at < html.size()) {
    while (at < html.size() && (is_space(html[at]) || html[at] == '/')) ++at;
    if (at >= html.size()) break;
    if (html[at] == '>') {
      tag.end = at + 1;
      return tag;
    }
    const std::size_t name_start = at;
    while (at < html.size() && !is_space(html[at]) && html[at] != '=' && html[at] != '>' &&
           html[at] != '/') {
      ++at;
    }
    const std::string_view name = html.substr(name_start, at - name_start);
    if (name.size() == 3 && starts_with_ignoring_case(name, 0, "src")) tag.has_src = true;
    while (at < html.size() && is_space(html[at])) ++at;
    if (at >= html.size() || html[at] != '=') continue;
    ++at;
    while (at < html.size() && is_space(html[at])) ++at;
    if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
      const char quote = html[at];
      const std::size_t close = html.find(quote, at + 1);
      if (close == std::string_view::npos) return tag;
      at = close + 1;
    } else {
      while (at < html.size() && !is_space(html[at]) && html[at] != '>') ++at;
    }
  }
  return tag;
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    if (html.compare(at, 4, "<!--") == 0) {
      const std::size_t close = html.find("-->", at + 4);
      if (close == std::string_view::npos) break;
      at = close + 3;
      continue;
    }
    const std::size_t name_end = at + 7;
    if (!starts_with_ignoring_case(html, at, "<script") || name_end > html.size() ||
        (name_end < html.size() && !is_space(html[name_end]) && html[name_end] != '>' &&
         html[name_end] != '/')) {
      ++at;
      continue;
    }
    const StartTag tag = read_start_tag(html, name_end);
    if (tag.end == std::string_view::npos) break;
    const std::size_t close = find_ignoring_case(html, tag.end, "</script");
    const std::size_t body_end = close == std::string_view::npos ? html.size() : close;
    if (!tag.has_src) out.push_back(html.substr(tag.end, body_end - tag.end));
    at = body_end;
  }
  return out;
}

}  // namespace kelvane::context::bundle_gen
