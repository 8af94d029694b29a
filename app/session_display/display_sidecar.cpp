/*
 * Converts the display sidecar between its stored JSON text and its structs, and classifies the
 * front-end events kept in it. Reading goes from text to a JSON document to the decoders at the
 * end, and a failure at either step becomes an empty sidecar with a reason, so callers get a value
 * in every case. Writing leaves out empty optional lists, which the decoder fills in again as
 * empty.
 */
#include "app/session_display/display_sidecar.h"

#include <utility>

#include "app/frontend_events/event_names.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/json_sequence.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_display {
namespace {

using vintrel::json::Json;

}  // namespace

SidecarRead read_sidecar_text(std::string_view text) {
  // A blank value holds nothing that could be lost: it reads as the empty sidecar.
  if (vintrel::utf8::trim(text).empty()) return {};
  // Syntax and shape are checked in turn: text that is not JSON stops here, and a document whose
  // values do not fit stops at the decoder. Either way nothing partly read is returned, only the
  // message.
  auto document = vintrel::json::parse_strict(text);
  if (!document) return {DisplaySessionSidecar{}, document.error().message};
  auto sidecar = vintrel::json::decode<DisplaySessionSidecar>(*document, "$");
  if (!sidecar) return {DisplaySessionSidecar{}, sidecar.error().message};
  return {std::move(sidecar).value(), std::nullopt};
}

SidecarRead read_sidecar(const session_store::SessionRow& row) {
  if (!row.display) return {};
  return read_sidecar_text(*row.display);
}

DisplaySessionSidecar parse_sidecar(const session_store::SessionRow& row) {
  return read_sidecar(row).sidecar;
}

Json to_json(const UserMessageIdRecord& record) {
  Json out = Json::object();
  out["id"] = record.id;
  out["content"] = record.content;
  return out;
}

// `version` and `events` are written even for an empty sidecar. Leaving out the other two loses
// nothing, as a missing key reads back as an empty list.
Json to_json(const DisplaySessionSidecar& sidecar) {
  Json out = Json::object();
  out["version"] = sidecar.version;
  Json events = Json::array();
  for (const DisplayEventRecord& event : sidecar.events) events.push_back(to_json(event));
  out["events"] = std::move(events);
  if (!sidecar.archived.empty()) {
    out["archived"] = session_store::display_messages_to_json(sidecar.archived);
  }
  if (!sidecar.user_messages.empty()) {
    Json records = Json::array();
    for (const UserMessageIdRecord& record : sidecar.user_messages) {
      records.push_back(to_json(record));
    }
    out["user_messages"] = std::move(records);
  }
  return out;
}

std::string sidecar_to_text(const DisplaySessionSidecar& sidecar) {
  return vintrel::json::dump(to_json(sidecar));
}

bool is_recordable_event(std::string_view event_type) {
  // The running turn's text reaches the front end through the in-flight text instead, and a
  // reload rebuilds it from the body, so recording streamed events would only grow every row.
  const frontend_events::EventSpec* spec = frontend_events::find_event(event_type);
  // A name the catalogue does not know counts as recordable, so an event is dropped only when it
  // is expressly listed as streamed.
  return spec == nullptr || spec->sidecar != frontend_events::Sidecar::Streamed;
}

bool is_turn_end_event(const DisplayEventRecord& event) {
  if (event.event_type == frontend_events::kAgentTurnComplete ||
      event.event_type == frontend_events::kAgentTurnCancelled) {
    return true;
  }
  // The payload must be an object before it is searched; a phase change with any other payload
  // ends no turn.
  if (event.event_type != frontend_events::kAgentPhaseChange || !event.data.is_object())
    return false;
  const auto phase = event.data.find("phase");
  return phase != event.data.end() && phase->is_string() &&
         phase->get_ref<const std::string&>() == "idle";
}

// Keeps three answers apart: none, an empty text, and a status. A goal that is null or absent
// gives the empty text; phase "idle" with status "paused" gives "paused"; "idle" with "active"
// gives none, as does a goal that is not an object.
std::optional<std::string> goal_rest_status(const DisplayEventRecord& event) {
  if (event.event_type != frontend_events::kAgentGoalUpdated || !event.data.is_object()) {
    return std::nullopt;
  }
  const auto goal = event.data.find("goal");
  if (goal == event.data.end() || goal->is_null()) return std::string();
  if (!goal->is_object()) return std::nullopt;
  // A key that is missing or not a string reads as empty text, so malformed fields need no branch
  // of their own.
  const auto text = [&](std::string_view key) {
    const auto found = goal->find(key);
    return found != goal->end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  std::string status = text("status");
  // An empty status must give none here, because an empty result already means that the goal was
  // cleared.
  if (text("phase") != "idle" || status.empty() || status == "active") return std::nullopt;
  return status;
}

}  // namespace kelvane::session_display

namespace vintrel::json {

namespace display = kelvane::session_display;

Result<display::UserMessageIdRecord, JsonError>
Decoder<display::UserMessageIdRecord>::decode(const Json& value, std::string_view path) {
  display::UserMessageIdRecord record;
  if (value.is_array()) {
    // The length is checked before the elements are indexed, so a short array is reported as an
    // error rather than read past its end.
    VINTREL_TRY_VOID(check_length(value, 2, path));
    VINTREL_TRY(record.id, json::decode<std::string>(value[0], element_path(path, 0)));
    VINTREL_TRY(record.content, json::decode<std::string>(value[1], element_path(path, 1)));
    return record;
  }
  ObjectReader object(value, std::string(path));
  record.id = object.required<std::string>("id");
  record.content = object.required<std::string>("content");
  // The two reads above are not tested one by one; `finish` decides whether the record or an error
  // is returned.
  return object.finish(std::move(record));
}

Result<display::DisplaySessionSidecar, JsonError>
Decoder<display::DisplaySessionSidecar>::decode(const Json& value, std::string_view path) {
  ObjectReader object(value, std::string(path));
  display::DisplaySessionSidecar sidecar;
  // The defaults match those of the struct, so "{}" decodes to a sidecar equal to a newly made
  // one.
  sidecar.version = object.value_or<std::uint32_t>("version", 0);
  sidecar.events = object.value_or<std::vector<display::DisplayEventRecord>>("events", {});
  sidecar.archived = object.value_or<std::vector<display::DisplayMessage>>("archived", {});
  sidecar.user_messages =
      object.value_or<std::vector<display::UserMessageIdRecord>>("user_messages", {});
  return object.finish(std::move(sidecar));
}

}  // namespace vintrel::json
