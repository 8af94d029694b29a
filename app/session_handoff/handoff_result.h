// What a handoff generation answers the page (`SessionHandoffResult`): the package folder, the
// model that wrote the semantic layer, and a note that is always absent today.
//
// clang-format off
//   json::Json answer = to_json(SessionHandoffResult{folder_text, "deepseek-v4-flash", {}});
//   // {"path": ".../handoff-abc", "model": "deepseek-v4-flash", "note": null}
// clang-format on
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/toolkit/json_fwd.h"

namespace kelvane::session_handoff {

struct SessionHandoffResult {
  std::string path;
  std::string model;
  std::optional<std::string> note;

  friend bool operator==(const SessionHandoffResult&, const SessionHandoffResult&) = default;
};

// The result for a written package folder: its path with bytes that are not UTF-8 as U+FFFD.
[[nodiscard]] SessionHandoffResult handoff_result_for(const std::filesystem::path& folder,
                                                      std::string model);

// "path", "model", "note" in this order; null for an absent note.
[[nodiscard]] vintrel::json::Json to_json(const SessionHandoffResult& result);

}  // namespace kelvane::session_handoff
