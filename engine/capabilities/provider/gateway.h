// The session header of the OpenCode gateway, which groups the requests of one conversation.
//
// Every request whose endpoint lies on the gateway's domain carries "x-opencode-session": the
// agent session id bound to the provider, or, when none is bound, one id fixed for the process.
//
//   request = apply_opencode_session(std::move(request), endpoint, session_id);
#pragma once

#include <string>
#include <string_view>

#include "engine/capabilities/http/http_client.h"

namespace vintrel::provider {

// The agent session a request belongs to, sent by the providers whenever a session is bound.
inline constexpr std::string_view kSessionIdHeader = "x-vintrel-session-id";

inline constexpr std::string_view kOpenCodeGatewayDomain = "opencode.ai";
inline constexpr std::string_view kOpenCodeSessionHeader = "x-opencode-session";

// "vintrel-" and 32 lower-case hexadecimal digits from the system's secure random source, the same
// for the whole process.
[[nodiscard]] const std::string& unbound_opencode_session();

// The host of a URL text without parsing it fully: after "://", before the first "/", "?" or "#",
// after the last "@", before the first ":".
[[nodiscard]] std::string_view url_host(std::string_view url);

// Adds the gateway's session header when `endpoint` lies on its domain (an empty `session_id`
// counts as none bound).
[[nodiscard]] http::HttpRequest apply_opencode_session(http::HttpRequest request,
                                                       std::string_view endpoint,
                                                       std::string_view session_id);

}  // namespace vintrel::provider
