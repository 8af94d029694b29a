// Which HTTPS endpoints belong to the maker's managed service.
//
// The trusted host list is the built-in managed hosts, or the comma-separated domains of
// `VINTREL_TRUSTED_HOSTS`, which replace them. It is read once per process, on first use; later
// changes of the variable have no effect in the running process.
//
//   if (config::is_managed_https_url("https://api.sorbel.ai/v1")) ...  // a managed endpoint
//   config::host_matches_domain("eu.api.sorbel.ai", "sorbel.ai");      // true: a subdomain
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::config {

// The maker's own service hosts, fixed at build time (`VINTREL_MANAGED_HOSTS`), normalised like
// entries of `VINTREL_TRUSTED_HOSTS`.
[[nodiscard]] const std::vector<std::string>& builtin_managed_hosts();

// The trusted host list that `env_value` (the value of `VINTREL_TRUSTED_HOSTS`, or nothing when the
// variable is absent or not valid UTF-8) gives: pieces between commas, trimmed, without leading and
// trailing dots, lower-cased, empty pieces dropped, order and duplicates kept.
[[nodiscard]] std::vector<std::string>
resolve_trusted_hosts(std::optional<std::string_view> env_value);

// This process's trusted host list, computed once on first use.
[[nodiscard]] const std::vector<std::string>& tls_fallback_domains();

// True when `host` is `domain` or one of its subdomains, ignoring ASCII case.
[[nodiscard]] bool host_matches_domain(std::string_view host, std::string_view domain);

// True when `url` parses as an "https" URL whose host matches one of `domains`.
[[nodiscard]] bool is_https_url_on_hosts(std::string_view url,
                                         std::span<const std::string> domains);

// True when `url` is an "https" URL on a host of the trusted host list.
[[nodiscard]] bool is_managed_https_url(std::string_view url);

}  // namespace vintrel::config
