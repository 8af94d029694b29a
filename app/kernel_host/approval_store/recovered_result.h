// The display form of a tool result that the engine reused after a recovery instead of running
// the tool again: the engine's English marker line becomes a short Chinese note for the user.
//
//   std::string shown = approval_store::recovered_result_text(message.text);
#pragma once

#include <string>
#include <string_view>

namespace kelvane::approval_store {

// The line (61 bytes with its line feed) the engine puts before a reused result.
inline constexpr std::string_view kRecoveryMarkerLine =
    "[Recovery: confirmed result reused; tool not executed again]\n";
inline constexpr std::string_view kRecoveredResultNote =
    "（此前已执行过，沿用当时的结果，未重复执行）\n";

// The note followed by the rest of the text when the text begins with exactly the marker line;
// any other text unchanged.
[[nodiscard]] std::string recovered_result_text(std::string_view text);

}  // namespace kelvane::approval_store
