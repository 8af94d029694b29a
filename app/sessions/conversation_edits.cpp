#include "app/sessions/conversation_edits.h"

#include <utility>

#include "engine/toolkit/json.h"

namespace kelvane::sessions {
namespace {

using vintrel::json::Json;

Json todos_json(const std::vector<session_store::TodoSnapshotItem>& todos) {
  Json out = Json::array();
  for (const auto& item : todos) out.push_back(session_store::to_json(item));
  return out;
}

}  // namespace

Json to_json(const TruncateForEditResult& result) {
  Json out = Json::object();
  out["messages"] = session_store::display_messages_to_json(result.messages);
  out["draft_content"] = result.draft_content;
  out["todos"] = todos_json(result.todos);
  return out;
}

Json to_json(const DeleteTurnResult& result) {
  Json out = Json::object();
  out["messages"] = session_store::display_messages_to_json(result.messages);
  out["todos"] = todos_json(result.todos);
  return out;
}

}  // namespace kelvane::sessions
