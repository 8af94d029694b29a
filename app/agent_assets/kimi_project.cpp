/*
 * Strips the fixed prefix and the trailing hash from a folder name, returning the name unchanged
 * as soon as one part of the pattern is missing.
 */
#include "app/agent_assets/kimi_project.h"

#include <algorithm>
#include <cctype>

namespace kelvane::agent_assets {
namespace {

constexpr std::string_view kPrefix = "wd_";
constexpr std::size_t kHashDigits = 12;

bool is_hex_digit(char c) {
  // The cast matters: isxdigit is undefined for negative char values.
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::string kimi_project_from_dir_name(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::string(name);
  const std::string_view rest = name.substr(kPrefix.size());
  // Searching from the end keeps underscores inside the project: "wd_my_shop_0123456789ab" gives
  // "my_shop".
  const std::size_t underscore = rest.rfind('_');
  if (underscore == std::string_view::npos) return std::string(name);
  const std::string_view hash = rest.substr(underscore + 1);
  if (hash.size() != kHashDigits || !std::all_of(hash.begin(), hash.end(), is_hex_digit)) {
    return std::string(name);
  }
  return std::string(rest.substr(0, underscore));
}

}  // namespace kelvane::agent_assets
