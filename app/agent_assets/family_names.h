// The label a source tool is shown under: the continuity picker's tool column and the header of a
// continued session's brief.
//
//   family_display_name("kimi-code");  // "Kimi Code"
//   family_display_name("Claude");     // "Unknown": ids are compared exactly
#pragma once

#include <string_view>

namespace kelvane::agent_assets {

// "Claude Code", "Ruroz", "Kimi Code", "ZCode", "Kelvane" or "Vintrel" for the six source ids,
// compared byte for byte (no trimming, case-sensitive); "Unknown" for any other text.
[[nodiscard]] std::string_view family_display_name(std::string_view id);

}  // namespace kelvane::agent_assets
