/*
 * Answers each lookup with an empty result, whatever the key: no file, no hashes.
 */
#include "app/context/frontend_bundle.h"

namespace kelvane::context {

std::optional<std::string> NoFrontendBundle::get(std::string_view /*key*/) const {
  return std::nullopt;
}

std::vector<std::string> NoFrontendBundle::policy_hashes(std::string_view /*key*/) const {
  return {};
}

}  // namespace kelvane::context
