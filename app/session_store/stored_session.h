// StoredSession: the JSON document kept in `sessions.body`: the session's identity, its engine
// conversation, per-turn times, the goal record, its fork origin and the context-statistics seed.
//
// The writer emits the keys in a fixed order, compactly, and leaves out the absent optional ones;
// the strict reader refuses a missing required key, a repeated key or a wrong type, skips unknown
// keys, and reads null as absent for the optional keys only. The goal is the full record of
// stored_goal.h; the salvaging reader takes it apart from the messages, so a goal that does not
// read costs only itself.
//
// Stored bodies are read through `parse_stored_session` (body_decode.h), which also copes with
// older and damaged bodies; the strict reader here is its first step.
//
//   std::string body = session_store::to_body(session);
//   VINTREL_TRY(StoredSession back, session_store::stored_session_from_body(body));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_store/stored_goal.h"
#include "engine/toolkit/json.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/result.h"

namespace kelvane::session_store {

// Where a forked session came from.
struct ForkOrigin {
  std::string session_id;
  std::uint64_t message_count = 0;  // messages of the parent the fork took over
  bool worktree = false;
  std::optional<std::string> worktree_log;
  std::optional<std::string> environment_id;

  friend bool operator==(const ForkOrigin&, const ForkOrigin&) = default;
};

struct StoredSession {
  std::string id;
  std::string name;
  std::string working_dir;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::vector<vintrel::kernel::Message> messages;
  std::vector<std::uint64_t> turn_completed_at;
  std::vector<std::uint64_t> turn_started_at;
  std::uint64_t goal_generation = 0;
  std::optional<StoredGoal> goal;
  std::optional<ForkOrigin> forked_from;
  std::optional<vintrel::json::Json> context_stats_seed;

  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

[[nodiscard]] vintrel::json::Json to_json(const ForkOrigin& origin);
[[nodiscard]] vintrel::json::Json to_json(const StoredSession& session);

// One thing `read_stored_session` could not read as the current form: `lost` is false for a
// message of the older form that was converted instead, true for anything that was dropped or
// replaced by its default.
struct ReadIssue {
  vintrel::json::JsonError error;
  bool lost = true;
};

// A body document read field by field: every field that reads is kept, every message that reads is
// kept (in order), and each thing that does not read is an issue, in document order. Fields that do
// not read keep their value in `defaults`.
struct SessionReading {
  StoredSession session;
  std::vector<ReadIssue> issues;
};
[[nodiscard]] SessionReading read_stored_session(const vintrel::json::Json& document,
                                                 std::string_view path, StoredSession defaults);

// The compact JSON text of `sessions.body`.
[[nodiscard]] std::string to_body(const StoredSession& session);
// Reads a body strictly (see above); no fallback to older forms.
[[nodiscard]] vintrel::Result<StoredSession, vintrel::json::JsonError>
stored_session_from_body(std::string_view body);

}  // namespace kelvane::session_store

namespace vintrel::json {

template <>
struct Decoder<kelvane::session_store::ForkOrigin> {
  static Result<kelvane::session_store::ForkOrigin, JsonError> decode(const Json& value,
                                                                      std::string_view path);
};
template <>
struct Decoder<kelvane::session_store::StoredSession> {
  static Result<kelvane::session_store::StoredSession, JsonError> decode(const Json& value,
                                                                         std::string_view path);
};

}  // namespace vintrel::json
