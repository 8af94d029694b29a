/*
 * Turns the session store's answer records into JSON for the front end. Each `to_json` overload
 * builds one object by plain field assignment and cannot report an error. The three records that
 * carry a session's list row flat share `put_meta`, so a key added there shows up in all of them.
 * Nothing is kept between calls.
 */
#include "app/session_store/session_meta.h"

#include "engine/toolkit/json.h"

namespace kelvane::session_store {

using vintrel::json::Json;
using vintrel::json::or_null;

namespace {

// Writes into the caller's object instead of returning one, so the caller can go on adding its own
// keys at the same level. Such a key must not reuse a name from this list, or the later assignment
// replaces the session's value.
void put_meta(Json& out, const SessionMeta& meta) {
  out["id"] = meta.id;
  out["name"] = meta.name;
  out["working_dir"] = meta.working_dir;
  out["created_at"] = meta.created_at;
  out["updated_at"] = meta.updated_at;
  out["pinned_at"] = or_null(meta.pinned_at);
  out["message_count"] = meta.message_count;
  out["kind"] = session_settings::to_json(meta.kind);
  out["model"] = or_null(meta.model);
  out["permission_mode"] = session_settings::to_json(meta.permission_mode);
  out["provider"] = or_null(meta.provider);
  out["reasoning_effort"] = or_null(meta.reasoning_effort);
  out["plan_ready"] = meta.plan_ready;
  out["is_worktree"] = meta.is_worktree;
  out["group_dir"] = or_null(meta.group_dir);
  out["project_id"] = or_null(meta.project_id);
  out["expert"] = or_null(meta.expert);
  out["anchor_capability_id"] = or_null(meta.anchor_capability_id);
  out["anchor_plugin_version"] = or_null(meta.anchor_plugin_version);
  out["anchor_descriptor_hash"] = or_null(meta.anchor_descriptor_hash);
}

}  // namespace

Json to_json(const SessionMeta& meta) {
  Json out = Json::object();
  put_meta(out, meta);
  return out;
}

Json to_json(const SessionSearchHit& hit) {
  Json out = Json::object();
  put_meta(out, hit.meta);
  out["match_snippet"] = hit.match_snippet;
  return out;
}

Json to_json(const ExitPlanOutcome& outcome) {
  Json out = Json::object();
  put_meta(out, outcome.meta);
  out["restored_from_fallback"] = outcome.restored_from_fallback;
  out["already_exited"] = outcome.already_exited;
  return out;
}

// The parent is nested under its own key, not flattened, so its snake_case `is_worktree` stays
// apart from this record's `isWorktree`. A parent that is gone gives null; `Json(nullptr)` also
// gives both branches of the conditional the same type.
Json to_json(const ForkedFromInfo& info) {
  Json out = Json::object();
  out["parent"] = info.parent ? to_json(*info.parent) : Json(nullptr);
  out["boundary"] = info.boundary;
  out["isWorktree"] = info.is_worktree;
  out["worktreeLog"] = or_null(info.worktree_log);
  return out;
}

Json to_json(const WorktreeItem& item) {
  Json out = Json::object();
  out["sessionId"] = item.session_id;
  out["sessionName"] = item.session_name;
  out["worktreeDir"] = item.worktree_dir;
  out["projectDir"] = item.project_dir;
  out["projectName"] = item.project_name;
  out["createdAt"] = item.created_at;
  out["gitRef"] = or_null(item.git_ref);
  out["messageCount"] = item.message_count;
  return out;
}

Json to_json(const TodoSnapshotItem& item) {
  Json out = Json::object();
  out["content"] = item.content;
  out["status"] = item.status;
  return out;
}

// `preTurnDirty` goes out as the stored integer or null, while `running` is a real boolean.
Json to_json(const InterruptedTurn& turn) {
  Json out = Json::object();
  out["userText"] = turn.user_text;
  out["startedAt"] = turn.started_at;
  out["preTurnGitSha"] = or_null(turn.pre_turn_git_sha);
  out["preTurnDirty"] = or_null(turn.pre_turn_dirty);
  out["running"] = turn.running;
  return out;
}

}  // namespace kelvane::session_store
