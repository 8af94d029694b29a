#include "app/kernel_host/events/secret_scrub.h"

#include <algorithm>
#include <array>
#include <re2/re2.h>

#include "app/kernel_host/events/secret_redact.h"

namespace kelvane::secret_redact {
namespace {

constexpr std::string_view kMarkerPrefix = "***REDACTED(len=";
constexpr std::size_t kMinTokenLength = 20;
constexpr std::size_t kMinKnownTokenLength = 15;
// Hexadecimal digits in a row from which a run is a key whatever its letter case (many services'
// keys are 32 or more hex digits, some with ".secret" after them).
constexpr std::size_t kMinHexRunLength = 32;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_run_byte(char c) {
  return is_token_byte(c) || c == '+' || c == '=';
}

// A secret-named word, ":" or "=" (quotes and blanks around them allowed, "Bearer " or
// "Basic " after), then the value: group 1 is what stays, group 2 what goes.
const RE2& assignment_pattern() {
  static const RE2 compiled(
      "(?i)([A-Za-z0-9_.-]*(?:key|token|secret|password|passwd|auth)[A-Za-z0-9_.-]*[\"']?"
      "[ \\t]*[:=][ \\t]*[\"']?(?:bearer[ \\t]+|basic[ \\t]+)?)([^\\s\"',;&]+)");
  return compiled;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when `text` holds `kMinHexRunLength` hexadecimal digits in a row.
bool has_long_hex_run(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    run = is_hex_digit(c) ? run + 1 : 0;
    if (run >= kMinHexRunLength) return true;
  }
  return false;
}

}  // namespace

bool is_redaction_marker(std::string_view text) {
  return text.starts_with(kMarkerPrefix);
}

std::string redaction_marker(std::size_t length) {
  return std::string(kMarkerPrefix) + std::to_string(length) + ")***";
}

bool is_secret_name(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kWords = {"key", "token", "secret", "password",
                                                             "auth"};
  std::string folded(name);
  for (char& c : folded) c = lower(c);
  for (std::string_view word : kWords) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

bool looks_like_token(std::string_view text) {
  // Shorter than the shortest token the host's masks know ("xoxb-" and ten more bytes): most
  // words of a log end here, before any expression runs.
  if (text.size() < kMinKnownTokenLength) return false;
  if (redact(text) != text) return true;
  if (text.size() < kMinTokenLength) return false;
  if (has_long_hex_run(text)) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return is_run_byte(c) || c == '.' || c == '/'; });
  }
  bool digit = false;
  bool upper = false;
  bool lower_case = false;
  for (char c : text) {
    if (!is_run_byte(c) && c != '.' && c != '/') return false;
    digit = digit || (c >= '0' && c <= '9');
    upper = upper || (c >= 'A' && c <= 'Z');
    lower_case = lower_case || (c >= 'a' && c <= 'z');
  }
  return digit && upper && lower_case;
}

std::string scrub_text(std::string_view text) {
  // The well-known services' tokens and private keys first, by the host's own masks.
  std::string masked = redact(text);

  std::string assigned;
  assigned.reserve(masked.size());
  re2::StringPiece input(masked);
  re2::StringPiece kept;
  re2::StringPiece secret;
  const char* copied = masked.data();
  while (RE2::FindAndConsume(&input, assignment_pattern(), &kept, &secret)) {
    assigned.append(copied, static_cast<std::size_t>(secret.data() - copied));
    if (is_redaction_marker(std::string_view(secret.data(), secret.size()))) {
      assigned.append(secret.data(), secret.size());
    } else {
      assigned += redaction_marker(secret.size());
    }
    copied = secret.data() + secret.size();
  }
  assigned.append(copied, static_cast<std::size_t>(masked.data() + masked.size() - copied));

  // Then every run of token bytes that looks like a credential on its own.
  std::string out;
  out.reserve(assigned.size());
  for (std::size_t pos = 0; pos < assigned.size();) {
    if (!is_run_byte(assigned[pos])) {
      out += assigned[pos++];
      continue;
    }
    std::size_t end = pos;
    while (end < assigned.size() && is_run_byte(assigned[end])) ++end;
    // A hex key's ".secret" part belongs to it.
    while (end + 1 < assigned.size() && assigned[end] == '.' && is_run_byte(assigned[end + 1]) &&
           has_long_hex_run(std::string_view(assigned).substr(pos, end - pos))) {
      ++end;
      while (end < assigned.size() && is_run_byte(assigned[end])) ++end;
    }
    const std::string_view run = std::string_view(assigned).substr(pos, end - pos);
    out += looks_like_token(run) ? redaction_marker(run.size()) : std::string(run);
    pos = end;
  }
  return out;
}

}  // namespace kelvane::secret_redact
