/*
 * Turns display messages and display event records into JSON and reads them back. Writing goes
 * through the `to_json` overloads: the message overload picks a writer by the alternative the
 * message holds, and that writer adds the role tag. Reading starts from a text or a parsed value,
 * ends in the `Decoder` specialisations at the bottom, and for a message uses the role to choose
 * one of the three `read_*` functions. Writers and readers name their keys separately, so a key
 * has to be changed on both sides. Optional values and most empty lists are left out when written,
 * and the readers accept their absence.
 */
#include "app/session_store/display_records.h"

#include <array>
#include <utility>

#include "engine/toolkit/json_sequence.h"
#include "engine/toolkit/unit_variant.h"

namespace kelvane::session_store {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;
using vintrel::json::JsonError;
using vintrel::json::ObjectReader;

// Serves both directions: the decoder searches it by text, while `display_text_purpose_text`
// indexes it by the enumerator's numeric value. The entries therefore have to stand in the order
// of the enumerators; swapping the two rows would write each purpose under the other's text.
constexpr std::array<vintrel::json::UnitVariantText<DisplayTextPurpose>, 2> kPurposeTexts{{
    {"progress", DisplayTextPurpose::Progress},
    {"final_candidate", DisplayTextPurpose::FinalCandidate},
}};

// Used for reading alone. The writers below spell the same three role texts as literals, so a
// changed text must be changed there too.
enum class RecordRole { User, Assistant, Error };
constexpr std::array<vintrel::json::UnitVariantText<RecordRole>, 3> kRoleTexts{{
    {"user", RecordRole::User},
    {"assistant", RecordRole::Assistant},
    {"error", RecordRole::Error},
}};

// Tests whether the optional is set, not what it holds: a `success` of false is written as false,
// while an unset one leaves the key out instead of writing null.
template <class T>
void put_if(Json& out, std::string_view key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// Plain values (JSON, texts) need no conversion of their own.
Json to_json(const Json& value) {
  return value;
}
// Has to be declared above `put_list`. For a `std::string`, argument-dependent lookup does not
// search this namespace, so the template finds only overloads visible at its definition. The
// record types' own overloads are found through their namespace when the template is instantiated.
Json to_json(const std::string& value) {
  return Json(value);
}

// Writes the key even for an empty list, as `[]`; for lists whose reader requires the key.
template <class T>
void put_list(Json& out, std::string_view key, const std::vector<T>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(to_json(item));
  out[key] = std::move(list);
}

// For lists whose reader falls back to an empty one. A missing key and a stored `[]` read the
// same, so a record stored with `"images": []` is written back without the key.
template <class T>
void put_unless_empty(Json& out, std::string_view key, const std::vector<T>& items) {
  if (!items.empty()) put_list(out, key, items);
}

Json user_json(const DisplayMessage::User& user) {
  Json out = Json::object();
  out["role"] = "user";
  out["content"] = user.content;
  put_unless_empty(out, "images", user.images);
  put_if(out, "clientMessageId", user.client_message_id);
  return out;
}

Json assistant_json(const DisplayMessage::Assistant& turn) {
  Json out = Json::object();
  out["role"] = "assistant";
  out["content"] = turn.content;
  out["reasoning"] = turn.reasoning;
  put_unless_empty(out, "textSegments", turn.text_segments);
  put_unless_empty(out, "timeline", turn.timeline);
  // Written even when empty, because `read_assistant` requires `toolCalls`: leaving it out would
  // make a turn without tool calls unreadable.
  put_list(out, "toolCalls", turn.tool_calls);
  put_if(out, "startedAt", turn.started_at);
  put_if(out, "completedAt", turn.completed_at);
  put_if(out, "tokenUsage", turn.token_usage);
  put_unless_empty(out, "llmRequests", turn.llm_requests);
  put_unless_empty(out, "warnings", turn.warnings);
  put_if(out, "phase", turn.phase);
  put_unless_empty(out, "toolBatches", turn.tool_batches);
  put_if(out, "contextStats", turn.context_stats);
  put_unless_empty(out, "notices", turn.notices);
  out["status"] = turn.status;
  put_if(out, "completion", turn.completion);
  put_unless_empty(out, "activities", turn.activities);
  put_if(out, "turnError", turn.turn_error);
  return out;
}

Json error_json(const DisplayMessage::Error& error) {
  Json out = Json::object();
  out["role"] = "error";
  out["message"] = error.message;
  put_if(out, "createdAt", error.created_at);
  put_if(out, "category", error.category);
  return out;
}

// The field reads return plain values, not results, so a missing or mistyped key shows up in
// `object.status()`. That check must come after the last read and before the message is handed
// out; the two readers below follow the same pattern.
Result<DisplayMessage, JsonError> read_user(const Json& value, const std::string& path) {
  ObjectReader object(value, path);
  DisplayMessage::User user;
  user.content = object.required<std::string>("content");
  user.images = object.value_or<std::vector<DisplayImage>>("images", {});
  user.client_message_id = object.optional<std::string>("clientMessageId");
  VINTREL_TRY_VOID(object.status());
  return DisplayMessage(std::move(user));
}

Result<DisplayMessage, JsonError> read_assistant(const Json& value, const std::string& path) {
  ObjectReader object(value, path);
  DisplayMessage::Assistant turn;
  turn.content = object.required<std::string>("content");
  turn.reasoning = object.required<std::string>("reasoning");
  turn.text_segments = object.value_or<std::vector<DisplayTextSegment>>("textSegments", {});
  turn.timeline = object.value_or<std::vector<Json>>("timeline", {});
  turn.tool_calls = object.required<std::vector<DisplayToolCall>>("toolCalls");
  turn.started_at = object.optional<std::uint64_t>("startedAt");
  turn.completed_at = object.optional<std::uint64_t>("completedAt");
  turn.token_usage = object.optional<Json>("tokenUsage");
  turn.llm_requests = object.value_or<std::vector<Json>>("llmRequests", {});
  turn.warnings = object.value_or<std::vector<std::string>>("warnings", {});
  turn.phase = object.optional<Json>("phase");
  turn.tool_batches = object.value_or<std::vector<Json>>("toolBatches", {});
  turn.context_stats = object.optional<Json>("contextStats");
  turn.notices = object.value_or<std::vector<Json>>("notices", {});
  // A turn stored without a status counts as completed. The writer always puts the status out, so
  // such a turn gains the key when it is written again.
  turn.status = object.value_or<std::string>("status", std::string(kCompletedDisplayStatus));
  turn.completion = object.optional<Json>("completion");
  turn.activities = object.value_or<std::vector<Json>>("activities", {});
  turn.turn_error = object.optional<std::string>("turnError");
  VINTREL_TRY_VOID(object.status());
  return DisplayMessage(std::move(turn));
}

Result<DisplayMessage, JsonError> read_error(const Json& value, const std::string& path) {
  ObjectReader object(value, path);
  DisplayMessage::Error error;
  error.message = object.required<std::string>("message");
  error.created_at = object.optional<std::uint64_t>("createdAt");
  error.category = object.optional<std::string>("category");
  VINTREL_TRY_VOID(object.status());
  return DisplayMessage(std::move(error));
}

}  // namespace

std::string_view display_text_purpose_text(DisplayTextPurpose purpose) {
  return kPurposeTexts[static_cast<std::size_t>(purpose)].text;
}

Json to_json(const DisplayImage& image) {
  Json out = Json::object();
  out["mediaType"] = image.media_type;
  out["data"] = image.data;
  return out;
}

// `arguments` travels as a string and is not parsed here. `success` has three states: true, false,
// and no key while it is unset. The two flags are always written, though the decoder takes a
// missing one as false.
Json to_json(const DisplayToolCall& call) {
  Json out = Json::object();
  out["id"] = call.id;
  out["name"] = call.name;
  out["arguments"] = call.arguments;
  put_if(out, "output", call.output);
  put_if(out, "success", call.success);
  put_if(out, "durationMs", call.duration_ms);
  out["pendingApproval"] = call.pending_approval;
  out["outputIsSummary"] = call.output_is_summary;
  put_if(out, "mcpServer", call.mcp_server);
  put_if(out, "mcpTool", call.mcp_tool);
  return out;
}

Json to_json(DisplayTextPurpose purpose) {
  return Json(std::string(display_text_purpose_text(purpose)));
}

Json to_json(const DisplayTextSegment& segment) {
  Json out = Json::object();
  out["text"] = segment.text;
  put_if(out, "requestId", segment.request_id);
  out["purpose"] = to_json(segment.purpose);
  return out;
}

Json to_json(const DisplayMessage& message) {
  if (const auto* user = message.get_if<DisplayMessage::User>()) return user_json(*user);
  if (const auto* turn = message.get_if<DisplayMessage::Assistant>()) return assistant_json(*turn);
  // Whatever is neither a user nor an assistant message must be an error here, else `std::get`
  // throws. A new alternative needs its own branch above this line.
  return error_json(std::get<DisplayMessage::Error>(message.form));
}

// These keys are in snake case, unlike the camel case of the message records, and must match the
// decoder's. Only the object form is written, though the decoder also takes an array.
Json to_json(const DisplayEventRecord& record) {
  Json out = Json::object();
  out["event_type"] = record.event_type;
  out["data"] = record.data;
  out["created_at"] = record.created_at;
  return out;
}

Json display_messages_to_json(std::span<const DisplayMessage> messages) {
  Json list = Json::array();
  for (const DisplayMessage& message : messages) list.push_back(to_json(message));
  return list;
}

vintrel::Result<std::vector<DisplayMessage>, JsonError>
display_messages_from_json(std::string_view text) {
  // Strict parsing also refuses a repeated key. There is no lenient second parse as in
  // `parse_stored_session`, so a refused text gives an error and no messages.
  VINTREL_TRY(Json document, vintrel::json::parse_strict(text));
  return vintrel::json::decode<std::vector<DisplayMessage>>(document, "$");
}

}  // namespace kelvane::session_store

namespace vintrel::json {

namespace store = kelvane::session_store;

Result<store::DisplayImage, JsonError> Decoder<store::DisplayImage>::decode(const Json& value,
                                                                            std::string_view path) {
  store::DisplayImage image;
  // An image is also accepted as an array, by position: `["image/png", "AAAA"]` reads the same as
  // `{"mediaType": "image/png", "data": "AAAA"}`. The length is checked first because the elements
  // are then indexed directly.
  if (value.is_array()) {
    VINTREL_TRY_VOID(check_length(value, 2, path));
    VINTREL_TRY(image.media_type, json::decode<std::string>(value[0], element_path(path, 0)));
    VINTREL_TRY(image.data, json::decode<std::string>(value[1], element_path(path, 1)));
    return image;
  }
  ObjectReader object(value, std::string(path));
  image.media_type = object.required<std::string>("mediaType");
  image.data = object.required<std::string>("data");
  return object.finish(std::move(image));
}

Result<store::DisplayToolCall, JsonError>
Decoder<store::DisplayToolCall>::decode(const Json& value, std::string_view path) {
  ObjectReader object(value, std::string(path));
  store::DisplayToolCall call;
  call.id = object.required<std::string>("id");
  call.name = object.required<std::string>("name");
  call.arguments = object.required<std::string>("arguments");
  call.output = object.optional<std::string>("output");
  call.success = object.optional<bool>("success");
  call.duration_ms = object.optional<std::uint64_t>("durationMs");
  call.pending_approval = object.value_or<bool>("pendingApproval", false);
  call.output_is_summary = object.value_or<bool>("outputIsSummary", false);
  call.mcp_server = object.optional<std::string>("mcpServer");
  call.mcp_tool = object.optional<std::string>("mcpTool");
  return object.finish(std::move(call));
}

Result<store::DisplayTextPurpose, JsonError>
Decoder<store::DisplayTextPurpose>::decode(const Json& value, std::string_view path) {
  return decode_unit_variant<store::DisplayTextPurpose>(store::kPurposeTexts, value, path);
}

Result<store::DisplayTextSegment, JsonError>
Decoder<store::DisplayTextSegment>::decode(const Json& value, std::string_view path) {
  ObjectReader object(value, std::string(path));
  store::DisplayTextSegment segment;
  segment.text = object.required<std::string>("text");
  segment.request_id = object.optional<std::uint64_t>("requestId");
  // Has no default, unlike the optional `requestId`: a segment without a purpose is refused.
  segment.purpose = object.required<store::DisplayTextPurpose>("purpose");
  return object.finish(std::move(segment));
}

Result<store::DisplayMessage, JsonError>
Decoder<store::DisplayMessage>::decode(const Json& value, std::string_view path) {
  // The tag may stand anywhere in the object; the variant's own reader skips it as an unknown key.
  ObjectReader object(value, std::string(path));
  const std::string role = object.required<std::string>("role");
  // Checked before the role is matched, so that a missing or mistyped role is reported as that and
  // not as an unknown variant.
  VINTREL_TRY_VOID(object.status());
  const auto found = match_unit_variant<store::RecordRole>(store::kRoleTexts, role);
  if (!found) {
    // A role such as "system" ends here: the error quotes it, gives the place of the `role` key
    // and adds the expected texts.
    return Err(JsonError{"unknown variant `" + role + "` at " + member_path(path, "role") + ", " +
                         expected_unit_variants<store::RecordRole>(store::kRoleTexts)});
  }
  const std::string at(path);
  switch (*found) {
  case store::RecordRole::User: return store::read_user(value, at);
  case store::RecordRole::Assistant: return store::read_assistant(value, at);
  case store::RecordRole::Error: return store::read_error(value, at);
  }
  // The three roles return inside the switch. A role added to `RecordRole` and `kRoleTexts`
  // without a case of its own would arrive here and be read as an error record.
  return store::read_error(value, at);
}

Result<store::DisplayEventRecord, JsonError>
Decoder<store::DisplayEventRecord>::decode(const Json& value, std::string_view path) {
  store::DisplayEventRecord record;
  // The array form is positional: event type, data, creation time, so `["note", {"a": 1}, 17]`
  // gives type "note" and time 17.
  if (value.is_array()) {
    VINTREL_TRY_VOID(check_length(value, 3, path));
    VINTREL_TRY(record.event_type, json::decode<std::string>(value[0], element_path(path, 0)));
    // Taken over without decoding, so in this form `data` may be any JSON value, null included.
    record.data = value[1];
    VINTREL_TRY(record.created_at, json::decode<std::int64_t>(value[2], element_path(path, 2)));
    return record;
  }
  ObjectReader object(value, std::string(path));
  record.event_type = object.required<std::string>("event_type");
  record.data = object.required<Json>("data");
  record.created_at = object.required<std::int64_t>("created_at");
  return object.finish(std::move(record));
}

}  // namespace vintrel::json
