// Scrubs credentials out of free text that leaves the program: the diagnostics bundle's log tails
// and conversations, and the telemetry's error details and front-end reports.
//
// Beyond `redact`'s well-known tokens and private keys, the value after a secret-named word and
// ":" or "=" ("api_key=...", "Authorization: Bearer ...") and every run of token bytes that looks
// like a credential on its own become "***REDACTED(len=N)***", N the replaced length in bytes.
//
//   std::string safe = secret_redact::scrub_text("retry failed: api_key=abc123");
//   // "retry failed: api_key=***REDACTED(len=6)***"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::secret_redact {

// "***REDACTED(len=N)***" for a value of `length` bytes.
[[nodiscard]] std::string redaction_marker(std::size_t length);
// True for a text that already begins with a redaction marker.
[[nodiscard]] bool is_redaction_marker(std::string_view text);

// True when `name` contains, ignoring ASCII case, "key", "token", "secret", "password" or "auth".
[[nodiscard]] bool is_secret_name(std::string_view name);

// True for a text that looks like a credential on its own: a well-known service's token, or a run
// of at least 20 token bytes (letters, digits, "_", "-", ".", "+", "/", "=") holding a digit and
// letters of both cases, or 32 hexadecimal digits in a row.
[[nodiscard]] bool looks_like_token(std::string_view text);

// `text` with every private-key block and every token-looking run replaced (a hex key with the
// ".secret" that follows it), and the value after a secret-named word and ":" or "=" (as in
// "api_key=...", "Authorization: Bearer ...") too.
[[nodiscard]] std::string scrub_text(std::string_view text);

}  // namespace kelvane::secret_redact
