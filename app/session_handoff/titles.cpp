#include "app/session_handoff/titles.h"

#include <array>

#include "app/session_handoff/digest_feeders.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_handoff {
namespace {

constexpr vintrel::i18n::UiText kDefaultName{vintrel::i18n::TextKey::NewSessionName};
constexpr std::array<std::string_view, 2> kMachinePrefixes = {"session-", "conversation-"};
constexpr std::array<std::size_t, 5> kUuidGroups = {8, 4, 4, 4, 12};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_';
}

bool is_uuid(std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t group = 0; group < kUuidGroups.size(); ++group) {
    if (group > 0) {
      if (pos >= text.size() || text[pos] != '-') return false;
      ++pos;
    }
    for (std::size_t i = 0; i < kUuidGroups[group]; ++i, ++pos) {
      if (pos >= text.size() || !is_hex(text[pos])) return false;
    }
  }
  return pos == text.size();
}

constexpr std::size_t kTokenMinBytes = 16;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A long run of digits, of hexadecimal digits, or of base64 with both a letter and a digit.
bool is_token(std::string_view text) {
  if (text.size() < kTokenMinBytes) return false;
  bool digits = true;
  bool hex = true;
  bool base64 = true;
  bool letter = false;
  bool digit = false;
  for (const char c : text) {
    digits = digits && is_digit(c);
    hex = hex && is_hex(c);
    base64 = base64 && (is_letter(c) || is_digit(c) || c == '+' || c == '/' || c == '=');
    letter = letter || is_letter(c);
    digit = digit || is_digit(c);
  }
  return digits || hex || (base64 && letter && digit);
}

bool is_path_like(std::string_view text) {
  return text.find_first_of("/\\") != std::string_view::npos &&
         text.find('.') != std::string_view::npos;
}

bool is_prefixed_identifier(std::string_view text) {
  const std::string lower = vintrel::text::ascii_lower(text);
  for (const std::string_view prefix : kMachinePrefixes) {
    if (!std::string_view(lower).starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(lower).substr(prefix.size());
    if (rest.empty()) return false;
    for (const char c : rest) {
      if (!is_identifier_char(c)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

bool looks_like_machine_title(std::string_view title) {
  const std::string_view name = vintrel::utf8::trim(title);
  return name.empty() || vintrel::i18n::is_text_of(name, kDefaultName.key()) || is_uuid(name) ||
         is_token(name) || is_prefixed_identifier(name) || is_path_like(name);
}

std::optional<std::string> prompt_title_candidate(std::string_view prompt) {
  const std::string collapsed = collapse_whitespace(vintrel::utf8::trim(prompt));
  if (collapsed.empty() || is_synthetic_prompt(collapsed)) return std::nullopt;
  return std::string(vintrel::utf8::take_chars(collapsed, kPromptCandidateChars));
}

}  // namespace kelvane::session_handoff
