// The proxy exclusion list: the product's own services are never reached through a proxy.
//
// `merge_no_proxy` extends the list that the process inherited with the Sorbel service's, the
// maker's and the product's domain, each only when the list lacks it, and sets `NO_PROXY` and
// `no_proxy` both to the result; a list holding "*" already excludes everything and stays as it
// is. `merged_no_proxy` is the same computation on given values.
//
//   merged_no_proxy(std::nullopt, "localhost");  // "localhost,sorbel.ai,kelvane.ai,kelvane.app"
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::path_env {

// In the order they are appended: the Sorbel service, the maker, the product.
inline constexpr std::array<std::string_view, 3> kNoProxyDomains = {"sorbel.ai", "kelvane.ai",
                                                                    "kelvane.app"};

// The merged list for the values of `NO_PROXY` and `no_proxy` (none: unset or not valid UTF-8).
// The first value present is taken, trimmed; an empty one stops there, the other is not read.
[[nodiscard]] std::string merged_no_proxy(std::optional<std::string_view> upper,
                                          std::optional<std::string_view> lower);

// Sets `NO_PROXY` and `no_proxy` to the merged list of the process's own values. Start-up only
// (process_env.h).
void merge_no_proxy();

}  // namespace kelvane::path_env
