/*
 * Merges the domains that must bypass a proxy into the list the environment already holds, then
 * writes one result under both spellings of the variable. The user's entries keep their text and
 * order, and only domains they do not name are appended.
 */
#include "app/lib/path_env/no_proxy.h"

#include <cstdlib>
#include <vector>

#include "app/lib/path_env/process_env.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::path_env {
namespace {

// A value that is not valid UTF-8 counts as unset. The view points into the environment, so it
// must be copied before the variable is set again.
std::optional<std::string_view> unicode_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !vintrel::utf8::is_valid(value)) return std::nullopt;
  return std::string_view(value);
}

std::vector<std::string_view> entries_of(std::string_view list) {
  std::vector<std::string_view> entries;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = vintrel::utf8::trim(list.substr(0, comma));
    if (!entry.empty()) entries.push_back(entry);
    if (comma == std::string_view::npos) return entries;
    list.remove_prefix(comma + 1);
  }
}

// Leading dots and ASCII case are ignored, so ".Example.COM" covers "example.com", but
// "api.example.com" does not.
bool lists_domain(const std::vector<std::string_view>& entries, std::string_view domain) {
  for (std::string_view entry : entries) {
    const std::size_t first = entry.find_first_not_of('.');
    const std::string_view bare =
        first == std::string_view::npos ? std::string_view() : entry.substr(first);
    if (vintrel::text::ascii_iequals(bare, domain)) return true;
  }
  return false;
}

}  // namespace

std::string merged_no_proxy(std::optional<std::string_view> upper,
                            std::optional<std::string_view> lower) {
  // An upper-case variable that is set but empty still wins over the lower-case one.
  const std::optional<std::string_view> taken = upper ? upper : lower;
  const std::string_view trimmed = taken ? vintrel::utf8::trim(*taken) : std::string_view();
  const std::vector<std::string_view> entries = entries_of(trimmed);
  std::string merged(trimmed);
  // "*" already exempts every host, so nothing is appended.
  for (std::string_view entry : entries) {
    if (entry == "*") return merged;
  }
  for (std::string_view domain : kNoProxyDomains) {
    if (lists_domain(entries, domain)) continue;
    if (!merged.empty()) merged += ',';
    merged += domain;
  }
  return merged;
}

void merge_no_proxy() {
  const std::string merged = merged_no_proxy(unicode_var("NO_PROXY"), unicode_var("no_proxy"));
  set_startup_var("NO_PROXY", merged);
  set_startup_var("no_proxy", merged);
}

}  // namespace kelvane::path_env
