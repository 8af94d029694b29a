// Masks secrets in text the host is about to show: private-key blocks and API tokens of
// well-known services.
//
// Only the copy that goes to the front end (and what the display record keeps of it) is masked;
// the model and the stored engine conversation keep the original text. A private-key block,
// markers included, becomes "***PRIVATE KEY REDACTED***"; a token keeps its first and last four
// bytes around "***REDACTED***".
//
// Key blocks are found by `KeyBlockScanner` (key_block.h), the rule the stream redactor shares;
// tokens by RE2 (linear in the text, no backtracking), with the expressions compiled once per
// process and shared read-only by every thread.
//
//   std::string shown = secret_redact::redact(result.output);
#pragma once

#include <string>
#include <string_view>

namespace kelvane::secret_redact {

inline constexpr std::string_view kPrivateKeyReplacement = "***PRIVATE KEY REDACTED***";
inline constexpr std::string_view kTokenMask = "***REDACTED***";

// The text with every private-key block and every recognised token masked. Never fails.
[[nodiscard]] std::string redact(std::string_view text);

// The mask of one token: its first 4 bytes, "***REDACTED***", its last 4 bytes.
[[nodiscard]] std::string redaction_replacement(std::string_view token);

// True for the bytes a token may consist of (A-Z, a-z, 0-9, '_', '-'): every token match lies
// inside one run of them, which is what lets a stream be cut between runs.
[[nodiscard]] constexpr bool is_token_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace kelvane::secret_redact
