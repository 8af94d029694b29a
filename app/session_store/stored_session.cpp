#include "app/session_store/stored_session.h"

#include <utility>

#include "app/session_store/legacy_messages.h"
#include "engine/kernel/message_json.h"
#include "engine/toolkit/json.h"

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
  if (session.goal) out["goal"] = to_json(*session.goal);
  if (session.forked_from) out["forked_from"] = to_json(*session.forked_from);
  if (session.context_stats_seed) out["context_stats_seed"] = *session.context_stats_seed;
  return out;
}

std::string to_body(const StoredSession& session) {
  return vintrel::json::dump(to_json(session));
}

namespace {

using vintrel::json::JsonError;

// Reads the members of one object for `read_stored_session`: unlike json::ObjectReader it goes on
// after a fault, so that one bad field costs that field only. The texts of the faults are the
// ObjectReader's.
class LenientReader {
 public:
  LenientReader(const Json& value, std::string_view path, std::vector<ReadIssue>& issues)
      : path_(path), issues_(issues) {
    if (value.is_object()) {
      object_ = &value;
    } else {
      issues_.push_back({vintrel::json::invalid_type(path, "an object", value)});
    }
  }

  // A key that must be present; `out` keeps its value when it is missing or does not read.
  template <class T>
  void required(std::string_view key, T& out) {
    if (object_ == nullptr) return;
    const Json* member = find(key);
    if (member == nullptr) {
      issues_.push_back({JsonError{"missing field `" + std::string(key) + "` at " + path_}});
      return;
    }
    take(*member, key, out);
  }

  // A key that may be missing (then `out` keeps its default); null does not fit.
  template <class T>
  void defaulted(std::string_view key, T& out) {
    if (const Json* member = find(key)) take(*member, key, out);
  }

  // A key that may be missing or null.
  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    const Json* member = find(key);
    if (member == nullptr || member->is_null()) return;
    T value{};
    if (take(*member, key, value)) out = std::move(value);
  }

  const Json* find(std::string_view key) const {
    if (object_ == nullptr) return nullptr;
    const auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
  }

  std::string path_of(std::string_view key) const { return vintrel::json::member_path(path_, key); }

 private:
  template <class T>
  bool take(const Json& member, std::string_view key, T& out) {
    auto decoded = vintrel::json::decode<T>(member, path_of(key));
    if (!decoded) {
      issues_.push_back({std::move(decoded).error()});
      return false;
    }
    out = std::move(decoded).value();
    return true;
  }

  const Json* object_ = nullptr;
  std::string path_;
  std::vector<ReadIssue>& issues_;
};

// The `messages` list, element by element: a message of the current form is kept; one of the older
// form is converted (an issue that loses nothing); anything else is dropped and reported.
void read_messages(const LenientReader& object, std::vector<vintrel::kernel::Message>& out,
                   std::vector<ReadIssue>& issues) {
  const Json* list = object.find("messages");
  const std::string path = object.path_of("messages");
  if (list == nullptr) return;
  if (!list->is_array()) {
    issues.push_back({vintrel::json::invalid_type(path, "an array", *list)});
    return;
  }
  out.clear();
  out.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& element = (*list)[i];
    auto current = vintrel::json::decode<vintrel::kernel::Message>(
        element, vintrel::json::element_path(path, i));
    if (current) {
      out.push_back(std::move(current).value());
      continue;
    }
    std::optional<vintrel::kernel::Message> older;
    if (is_legacy_message_shape(element)) older = migrate_core_message(element);
    issues.push_back({std::move(current).error(), !older.has_value()});
    if (older) out.push_back(std::move(*older));
  }
}

}  // namespace

SessionReading read_stored_session(const Json& document, std::string_view path,
                                   StoredSession defaults) {
  SessionReading reading{std::move(defaults), {}};
  StoredSession& session = reading.session;
  LenientReader object(document, path, reading.issues);
  object.required("id", session.id);
  object.required("name", session.name);
  object.required("working_dir", session.working_dir);
  object.required("created_at", session.created_at);
  object.required("updated_at", session.updated_at);
  if (object.find("messages") == nullptr) object.required("messages", session.messages);
  read_messages(object, session.messages, reading.issues);
  object.defaulted("turn_completed_at", session.turn_completed_at);
  object.defaulted("turn_started_at", session.turn_started_at);
  object.defaulted("goal_generation", session.goal_generation);
  object.optional("goal", session.goal);
  object.optional("forked_from", session.forked_from);
  object.optional("context_stats_seed", session.context_stats_seed);
  return reading;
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
  // Strict reading is the field-by-field reading that met nothing: one set of field rules for the
  // strict reader and for the salvage of damaged bodies.
  auto reading = kelvane::session_store::read_stored_session(value, path, {});
  if (!reading.issues.empty()) return Err(std::move(reading.issues.front().error));
  return std::move(reading.session);
}

}  // namespace vintrel::json
