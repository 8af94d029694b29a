/*
 * Packs a package folder and model name into the result value and turns that value into the JSON
 * answer.
 */
#include "app/session_handoff/handoff_result.h"

#include <utility>

#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_handoff {

// Where bytes were replaced, the text no longer names the folder on disk, so it suits display
// rather than reopening.
SessionHandoffResult handoff_result_for(const std::filesystem::path& folder, std::string model) {
  return {vintrel::utf8::decode_lossy(folder.native()), std::move(model), std::nullopt};
}

vintrel::json::Json to_json(const SessionHandoffResult& result) {
  vintrel::json::Json out = vintrel::json::Json::object();
  out["path"] = result.path;
  out["model"] = result.model;
  out["note"] = result.note ? vintrel::json::Json(*result.note) : vintrel::json::Json(nullptr);
  return out;
}

}  // namespace kelvane::session_handoff
