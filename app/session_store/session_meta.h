// The records the session store answers the front end with: the list row `SessionMeta` and the
// records built around it. They are written only (never read back), compactly, with every key
// present (an absent value is null) and the keys in a fixed order; a record that embeds
// `SessionMeta` carries its 20 keys flattened before its own.
//
//   json::Json listed = session_store::to_json(row_to_meta(row));
//   json::Json hit = session_store::to_json(SessionSearchHit{row_to_meta(row), snippet});
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/session_settings/session_settings.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::session_store {

struct SessionMeta {
  std::string id;
  std::string name;
  std::string working_dir;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::uint64_t> pinned_at;
  std::uint64_t message_count = 0;
  session_settings::SessionKind kind = session_settings::SessionKind::Project;
  std::optional<std::string> model;
  session_settings::PermissionMode permission_mode = session_settings::PermissionMode::AcceptEdits;
  std::optional<std::string> provider;
  std::optional<std::string> reasoning_effort;
  bool plan_ready = false;
  bool is_worktree = false;
  std::optional<std::string> group_dir;
  std::optional<std::string> project_id;
  std::optional<std::string> expert;
  std::optional<std::string> anchor_capability_id;
  std::optional<std::string> anchor_plugin_version;
  std::optional<std::string> anchor_descriptor_hash;

  friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
};

// The capability a session is anchored to; its three columns are read and written together.
struct AnchorTriple {
  std::string capability_id;
  std::string plugin_version;
  std::string descriptor_hash;
};

// One hit of the session search.
struct SessionSearchHit {
  SessionMeta meta;
  std::string match_snippet;
};

// The answer of leaving plan mode.
struct ExitPlanOutcome {
  SessionMeta meta;
  bool restored_from_fallback = false;  // no saved pre-plan mode: the fallback was applied
  bool already_exited = false;          // the session was not in plan mode
};

// The answer of the forked-from query (camelCase keys, apart from those of `parent`).
struct ForkedFromInfo {
  std::optional<SessionMeta> parent;  // none when the parent no longer exists
  std::uint64_t boundary = 0;         // the parent's message count at the fork
  bool is_worktree = false;
  std::optional<std::string> worktree_log;
};

// One entry of the worktree list (camelCase keys).
struct WorktreeItem {
  std::string session_id;
  std::string session_name;
  std::string worktree_dir;
  std::string project_dir;
  std::string project_name;
  std::uint64_t created_at = 0;
  std::optional<std::string> git_ref;  // branch, or head commit when detached
  std::uint64_t message_count = 0;

  friend bool operator==(const WorktreeItem&, const WorktreeItem&) = default;
};

// One entry of the session's todo list; `status` is "pending", "in_progress" or "completed".
struct TodoSnapshotItem {
  std::string content;
  std::string status;

  friend bool operator==(const TodoSnapshotItem&, const TodoSnapshotItem&) = default;
};

// A turn that was in flight (camelCase keys).
struct InterruptedTurn {
  std::string user_text;
  std::int64_t started_at = 0;
  std::optional<std::string> pre_turn_git_sha;
  std::optional<std::int64_t> pre_turn_dirty;  // the stored integer flag
  bool running = false;

  friend bool operator==(const InterruptedTurn&, const InterruptedTurn&) = default;
};

[[nodiscard]] vintrel::json::Json to_json(const SessionMeta& meta);
[[nodiscard]] vintrel::json::Json to_json(const SessionSearchHit& hit);
[[nodiscard]] vintrel::json::Json to_json(const ExitPlanOutcome& outcome);
[[nodiscard]] vintrel::json::Json to_json(const ForkedFromInfo& info);
[[nodiscard]] vintrel::json::Json to_json(const WorktreeItem& item);
[[nodiscard]] vintrel::json::Json to_json(const TodoSnapshotItem& item);
[[nodiscard]] vintrel::json::Json to_json(const InterruptedTurn& turn);

}  // namespace kelvane::session_store
