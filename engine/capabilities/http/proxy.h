// Which proxy a request goes through, and how a proxy is named in a message.
//
// The engine decides the proxy itself (instead of leaving it to libcurl) so that a failure can tell
// a proxy that cannot be reached from a peer that cannot. The rules are libcurl's own for the
// environment: `{scheme}_proxy` (for https also `HTTPS_PROXY`; plain http reads only the lower-case
// name), then `all_proxy` / `ALL_PROXY`; `no_proxy` / `NO_PROXY` exempts hosts.
//
//   std::optional<std::string> proxy = proxy_for_url("https://api.example.com/v1");
//   log::line("provider", proxy_display("http://user:secret@proxy:3128"));  // "http://proxy:3128"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vintrel::http {

// The proxy URL that the environment names for `url`, or none for a direct connection.
[[nodiscard]] std::optional<std::string> proxy_for_url(std::string_view url);

// True when `host` (a name or an IP address, IPv6 with or without brackets) is exempt by the
// `no_proxy` list `list`: "*", names matched with their subdomains, addresses and CIDR ranges,
// separated by commas or white space.
[[nodiscard]] bool no_proxy_matches(std::string_view host, std::string_view list);

// A proxy URL without its credentials: the scheme prefix up to "://" is kept, everything up to the
// last "@" of the authority (which ends at the first "?" or "#") is dropped, the rest is kept.
[[nodiscard]] std::string proxy_display(std::string_view proxy);

}  // namespace vintrel::http
