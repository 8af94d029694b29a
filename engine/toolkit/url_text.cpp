#include "engine/toolkit/url_text.h"

#include <array>

#include "engine/toolkit/text.h"

namespace vintrel::url_text {
namespace {

constexpr std::array<std::string_view, 6> kSpecialSchemes = {"http", "https", "ws",
                                                             "wss",  "ftp",   "file"};

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The scheme at the start of `text` (without its colon), or empty when there is none.
std::string_view scheme_of(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  if (text.empty() || !is_alpha(text.front())) return {};
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return text.substr(0, i);
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

}  // namespace

bool has_scheme(std::string_view text) {
  return !scheme_of(text).empty();
}

bool has_special_scheme(std::string_view text) {
  const std::string_view scheme = scheme_of(text);
  for (const std::string_view special : kSpecialSchemes) {
    if (text::ascii_iequals(scheme, special)) return true;
  }
  return false;
}

std::string backslashes_to_slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The query and the fragment keep their backslashes, as browsers send them.
    if (c == '?' || c == '#') break;
    if (c == '\\') c = '/';
  }
  return out;
}

std::string slashed_backslashes(std::string_view url) {
  if (!has_special_scheme(url)) return std::string(url);
  return backslashes_to_slashes(url);
}

}  // namespace vintrel::url_text
