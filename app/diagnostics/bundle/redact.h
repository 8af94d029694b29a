// Redaction of what the diagnostics bundle copies out of the application data directory: the
// settings files that carry credentials, the log tails and the texts of stored conversations.
//
// A replaced value becomes "***REDACTED(len=N)***", N its length in bytes. Beyond the names each
// settings file is known to keep its credentials under ("access_token" in auth.json, "api_key" and
// "sign_key" in sorbel.json, ...), every member whose name contains "key", "token", "secret",
// "password" or "auth" (in any case) loses its text value, every text inside an MCP server's
// "env" or "headers" object does, and so does a server argument that looks like a credential.
// Free text (logs, conversations, and every other text of a settings file, such as a key in the
// query of a provider's "base_url" or a server's "url") keeps its words and loses its tokens
// (`scrub_text`).
//
//   auto [value, count] = diagnostics::redact_config_json("providers.json", std::move(parsed));
//   std::string safe_tail = diagnostics::scrub_text(tail);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/kernel_host/events/secret_scrub.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::diagnostics {

// The marker, the secret names, the token test and the free-text scrub are the host's own, shared
// with the telemetry's export (app/kernel_host/events/secret_scrub.h).
using secret_redact::is_secret_name;
using secret_redact::looks_like_token;
using secret_redact::redaction_marker;
using secret_redact::scrub_text;

// Which of a server's arguments are credentials: one that looks like a token, one that follows a
// secret-named flag ("--api-key", "-token") and one that is "--secret-name=value".
[[nodiscard]] std::vector<bool> credential_args(const std::vector<std::string_view>& args);

// Every text directly inside an object held by a member named "env" or "headers" becomes the
// marker; every other member is searched.
void redact_mcp_maps(vintrel::json::Json& value, std::uint64_t& count);

// The text value of every member whose name `is_secret_name` becomes the marker, at any depth,
// and every text of an "args" array that `credential_args` names. A text already replaced is
// left as it is.
void redact_keys(vintrel::json::Json& value, std::uint64_t& count);

// `redact_mcp_maps`, then `redact_keys`, which takes in the credentials each settings
// file keeps ("access_token" of auth.json, "api_key" and "sign_key" of sorbel.json, "api_key" of
// providers.json), then `scrub_text` over every other text. The value and how many texts were
// replaced. auth.json's top-level "user" also loses its "name" (emptied) and "avatar" (null),
// uncounted. Never fails.
[[nodiscard]] std::pair<vintrel::json::Json, std::uint64_t>
redact_config_json(std::string_view name, vintrel::json::Json value);

// The TOML text with every string under a secret-named key (in any table, inline table or array
// of tables) replaced and every other string scrubbed; the text and the count, or the parser's
// description of a text that is not TOML.
[[nodiscard]] vintrel::Result<std::pair<std::string, std::uint64_t>, std::string>
redact_config_toml(std::string_view text);

}  // namespace kelvane::diagnostics
