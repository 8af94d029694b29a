/*
 * Looks an id up in a small compile-time table by walking it from the top. The returned views
 * point at string literals, so they stay valid for the whole program.
 */
#include "app/agent_assets/family_names.h"

#include <array>
#include <utility>

namespace kelvane::agent_assets {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kLabels = {{
    {"claude", "Claude Code"},
    {"ruroz", "Ruroz"},
    {"kimi-code", "Kimi Code"},
    {"zcode", "ZCode"},
    {"kelvane", "Kelvane"},
    {"vintrel", "Vintrel"},
}};

}  // namespace

std::string_view family_display_name(std::string_view id) {
  for (const auto& [source, label] : kLabels) {
    if (source == id) return label;
  }
  return "Unknown";
}

}  // namespace kelvane::agent_assets
