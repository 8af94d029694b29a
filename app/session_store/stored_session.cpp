#include "app/session_store/stored_session.h"

#include <utility>

#include "engine/kernel/message_json.h"

namespace kelvane::session_store {

using vintrel::json::Json;

Json to_json(const ForkOrigin& origin) {
  Json out = Json::object();
  out["session_id"] = origin.session_id;
  out["message_count"] = origin.message_count;
  out["worktree"] = origin.worktree;
  if (origin.worktree_log) out["worktree_log"] = *origin.worktree_log;
  if (origin.environment_id) out["environment_id"] = *origin.environment_id;
  return out;
}

Json to_json(const StoredSession& session) {
  Json out = Json::object();
  out["id"] = session.id;
  out["name"] = session.name;
  out["working_dir"] = session.working_dir;
  out["created_at"] = session.created_at;
  out["updated_at"] = session.updated_at;
  Json messages = Json::array();
  for (const auto& message : session.messages)
    messages.push_back(vintrel::kernel::to_json(message));
  out["messages"] = std::move(messages);
  out["turn_completed_at"] = session.turn_completed_at;
  out["turn_started_at"] = session.turn_started_at;
  out["goal_generation"] = session.goal_generation;
  if (session.goal) out["goal"] = *session.goal;
  if (session.forked_from) out["forked_from"] = to_json(*session.forked_from);
  if (session.context_stats_seed) out["context_stats_seed"] = *session.context_stats_seed;
  return out;
}

std::string to_body(const StoredSession& session) {
  return vintrel::json::dump(to_json(session));
}

vintrel::Result<StoredSession, vintrel::json::JsonError>
stored_session_from_body(std::string_view body) {
  VINTREL_TRY(Json doc, vintrel::json::parse_strict(body));
  return vintrel::json::decode<StoredSession>(doc, "$");
}

}  // namespace kelvane::session_store

namespace vintrel::json {

Result<kelvane::session_store::ForkOrigin, JsonError>
Decoder<kelvane::session_store::ForkOrigin>::decode(const Json& value, std::string_view path) {
  ObjectReader object(value, std::string(path));
  kelvane::session_store::ForkOrigin origin;
  origin.session_id = object.required<std::string>("session_id");
  origin.message_count = object.required<std::uint64_t>("message_count");
  origin.worktree = object.value_or<bool>("worktree", false);
  origin.worktree_log = object.optional<std::string>("worktree_log");
  origin.environment_id = object.optional<std::string>("environment_id");
  return object.finish(std::move(origin));
}

Result<kelvane::session_store::StoredSession, JsonError>
Decoder<kelvane::session_store::StoredSession>::decode(const Json& value, std::string_view path) {
  ObjectReader object(value, std::string(path));
  kelvane::session_store::StoredSession session;
  session.id = object.required<std::string>("id");
  session.name = object.required<std::string>("name");
  session.working_dir = object.required<std::string>("working_dir");
  session.created_at = object.required<std::uint64_t>("created_at");
  session.updated_at = object.required<std::uint64_t>("updated_at");
  session.messages = object.required<std::vector<kernel::Message>>("messages");
  session.turn_completed_at = object.value_or<std::vector<std::uint64_t>>("turn_completed_at", {});
  session.turn_started_at = object.value_or<std::vector<std::uint64_t>>("turn_started_at", {});
  session.goal_generation = object.value_or<std::uint64_t>("goal_generation", 0);
  session.goal = object.optional<Json>("goal");
  session.forked_from = object.optional<kelvane::session_store::ForkOrigin>("forked_from");
  session.context_stats_seed = object.optional<Json>("context_stats_seed");
  return object.finish(std::move(session));
}

}  // namespace vintrel::json
