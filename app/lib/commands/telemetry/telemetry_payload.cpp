/*
 * Holds the table of known telemetry events and turns a reported payload into the one that is
 * recorded. An event name stands either in the list of names without payload or in one row of
 * `kRules`, which ties event names to a list of fields. `normalize_telemetry_payload` finds the
 * row, runs `check` on its fields in order and stops at the first refusal; accepted values gather
 * in a sorted map that `to_object` turns into the answer. The tables are compile-time constants
 * whose views point at one another, and no changing state is kept between calls.
 */
#include "app/lib/commands/telemetry/telemetry_payload.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::telemetry_commands {
namespace {

using vintrel::json::Json;

using Words = std::span<const std::string_view>;

// These names are looked up before `kRules`, so a name put in both places would refuse its payload
// and leave its rule unused. The size is written out by hand: one larger than the list would leave
// empty names at the end, and an empty event id would then match.
constexpr std::array<std::string_view, 59> kWithoutPayload = {
    "activity_newuser_card_close",
    "activity_newuser_card_exp",
    "activity_newuser_card_used_ck",
    "activity_newuser_card_used_exp",
    "app_update",
    "app_update_exp",
    "capability_market_viewed",
    "chat_check_permission",
    "chat_folder_icon",
    "chat_model_box",
    "chat_model_manage",
    "chat_preview",
    "chat_preview_audit",
    "chat_preview_run",
    "chat_preview_run_project",
    "chat_preview_run_project_exp",
    "left_side_user_box_unlock_quota",
    "left_side_user_icon",
    "log_export",
    "menu_file",
    "menu_file_exit",
    "menu_file_new_chat",
    "menu_file_open_folder",
    "nav_close",
    "nav_increase",
    "nav_reduce",
    "project_empty_exp",
    "select_project_btn",
    "select_project_btn_exp",
    "settings",
    "settings_box_feedback",
    "settings_box_logout",
    "settings_box_settings",
    "settings_box_usage",
    "settings_get_apikey",
    "settings_page_about",
    "settings_page_agent_assets",
    "settings_page_approval_security",
    "settings_page_check_update",
    "settings_page_check_update_exp",
    "settings_page_config",
    "settings_page_debug",
    "settings_page_environments",
    "settings_page_mcp",
    "settings_page_mcp_add",
    "settings_page_memory",
    "settings_page_model",
    "settings_page_normal",
    "settings_page_shortcuts",
    "settings_page_skills",
    "settings_page_theme",
    "settings_page_update",
    "settings_page_update_exp",
    "settings_page_web_search",
    "settings_page_worktrees",
    "settings_usage",
    "settings_usage_plan",
    "side_folder_icon",
    "welfare_daily_limit_to_know",
};

// How one member is checked and handed on.
enum class Kind {
  NonEmptyTrimmed,   // a text that is not empty once trimmed; handed on trimmed
  Trimmed,           // any text; handed on trimmed
  NonEmpty,          // a text of at least one character; handed on as received
  Choice,            // one of `choices`, byte for byte
  NonNegative,       // an integer from 0 to 2^63 - 1
  Unsigned,          // an integer from 0 to 2^64 - 1
  Positive32,        // an integer from 1 to 2^32 - 1
  ChoiceWhenText,    // optional; a text must be one of `choices`, another JSON type is ignored
  OptionalTrimmed,   // optional non-empty trimmed text; left out otherwise
  OptionalUnsigned,  // optional `Unsigned`; left out otherwise
  TextOrEmpty,       // any text as received; the empty text when absent or not a text
  DetailOfOther,     // required non-empty trimmed text when "reason" is "other"; else left out
  Capabilities,      // a JSON object, handed on as the fixed capability names (`kCapabilities`)
};

// A field owns nothing: its views point at literals and at the constant arrays below. Which
// members count depends on `kind`: `choices` is read by `Choice` and `ChoiceWhenText` alone,
// `max_chars` by `NonEmptyTrimmed` alone, and `OptionalTrimmed`, `OptionalUnsigned` and
// `TextOrEmpty` need no `message` because they cannot refuse.
struct Field {
  std::string_view key;
  Kind kind;
  std::string_view message{};
  Words choices{};
  std::string_view output{};  // the output key when it differs from `key`
  std::size_t max_chars = 0;  // texts longer than this are cut (0: never)
};

// One row serves several events that take the same payload. The order of `fields` decides which
// message the caller gets when more than one member is wrong, because checking ends at the first
// refusal.
struct Rule {
  Words events;
  std::span<const Field> fields;
  bool runtime_facts = false;  // the output also holds the runtime facts
};

constexpr std::array<std::string_view, 3> kHandoffStages = {"resolve", "preview", "start"};
constexpr std::array<std::string_view, 3> kHandoffEntries = {"message_hover", "session_menu",
                                                             "context_pressure"};
constexpr std::array<std::string_view, 2> kContinuityStages = {"preview", "start"};
// `check` compares with the literal "other", so that word has to stay spelled alike in both
// places. The rejection message of the "reason" field repeats the list by hand and has to change
// with it.
constexpr std::array<std::string_view, 7> kDislikeReasons = {
    "misunderstanding", "context_error",     "unclear", "code_error",
    "unprofessional",   "code_format_error", "other"};
constexpr std::array<std::string_view, 2> kAttachKinds = {"image", "doc"};
constexpr std::array<std::string_view, 5> kSendSources = {"send", "resend", "pump", "watch",
                                                          "restore"};
constexpr std::array<std::string_view, 3> kRecoveryKinds = {"materialize", "reattach_running",
                                                            "reattach_inflight"};
constexpr std::array<std::string_view, 2> kPlanFrom = {"bar", "message"};
constexpr std::array<std::string_view, 4> kPermissions = {"default", "auto", "all", "plan"};
constexpr std::array<std::string_view, 2> kQuotas = {"free", "pro"};
constexpr std::array<std::string_view, 1> kExampleSources = {"market_example"};
constexpr std::array<std::string_view, 2> kRestoreOutcomes = {"restored", "degraded"};

// The capabilities a webview probe reports, each a boolean or null.
constexpr std::array<std::string_view, 14> kCapabilities = {"regexp_lookbehind",
                                                            "object_has_own",
                                                            "array_at",
                                                            "array_find_last",
                                                            "structured_clone",
                                                            "crypto_random_uuid",
                                                            "url_can_parse",
                                                            "css_layer",
                                                            "color_mix",
                                                            "has_selector",
                                                            "container_queries",
                                                            "logical_props",
                                                            "logical_props_specificity",
                                                            "pdf_embed"};

constexpr std::size_t kMaxSendErrorChars = 300;

constexpr Field kSourceTool{"sourceTool", Kind::NonEmptyTrimmed,
                            "payload.sourceTool 须为非空字符串"};
// `NonEmpty` does not trim, so a session id of one blank passes and is recorded with its blank.
// `turn_recovery` instead trims the same key and refuses a blank one.
constexpr Field kFeedbackSession{"sessionId", Kind::NonEmpty, "payload.sessionId 不能为空"};
constexpr Field kFeedbackTurn{"turnIndex", Kind::NonNegative, "payload.turnIndex 须为非负整数"};
// The message is answered only for a text outside the list: "source": "retry" refuses the whole
// report, while "source": 5 or no source at all lets it through without the member.
constexpr Field kSendSource{"source", Kind::ChoiceWhenText,
                            "payload.source 须为 send/resend/pump/watch/restore", kSendSources};

constexpr std::array<std::string_view, 3> kHandoffSteps = {"handoff_start", "handoff_success",
                                                           "handoff_preview_click"};
constexpr std::array<Field, 1> kHandoffStepFields = {kSourceTool};
constexpr std::array<std::string_view, 1> kHandoffFailed = {"handoff_failed"};
// Unlike `kSourceTool`, this field lets an empty tool name through: a text of blanks is recorded
// as the empty text, and only a missing or non-text value is refused.
constexpr std::array<Field, 2> kHandoffFailedFields = {
    Field{"sourceTool", Kind::Trimmed, "payload.sourceTool 须为字符串"},
    Field{"stage", Kind::Choice, "payload.stage 须为 resolve、preview 或 start", kHandoffStages}};
constexpr std::array<std::string_view, 1> kHandoffOpen = {"handoff_open"};
constexpr std::array<Field, 1> kHandoffOpenFields = {
    Field{"entry", Kind::Choice,
          "payload.entry 须为 message_hover、session_menu 或 context_pressure", kHandoffEntries}};
constexpr std::array<std::string_view, 3> kContinuitySteps = {
    "continuity_start", "continuity_success", "continuity_preview_exp"};
constexpr std::array<std::string_view, 1> kContinuityFailed = {"continuity_failed"};
constexpr std::array<Field, 2> kContinuityFailedFields = {
    kSourceTool,
    Field{"stage", Kind::Choice, "payload.stage 须为 preview 或 start", kContinuityStages}};
constexpr std::array<std::string_view, 2> kFeedback = {"chat_message_feedback_like",
                                                       "chat_message_feedback_dislike"};
constexpr std::array<Field, 2> kFeedbackFields = {kFeedbackSession, kFeedbackTurn};
constexpr std::array<std::string_view, 1> kDislikeSubmit = {"chat_message_feedback_dislike_submit"};
// `detail` counts only beside the reason "other": with "unclear" a given detail is dropped
// unchecked, with "other" a blank one refuses the report.
constexpr std::array<Field, 4> kDislikeSubmitFields = {
    kFeedbackSession, kFeedbackTurn,
    Field{"reason", Kind::Choice,
          "payload.reason 须为 misunderstanding、context_error、unclear、code_error、"
          "unprofessional、code_format_error 或 other",
          kDislikeReasons},
    Field{"detail", Kind::DetailOfOther, "reason 为 other 时 payload.detail 不能为空"}};
constexpr std::array<std::string_view, 1> kAddAttach = {"chat_add_attach"};
// Only `kind` and `count` can refuse the report. A count of -1 is answered with its message,
// whereas a size of -1 just leaves `size` out.
constexpr std::array<Field, 5> kAddAttachFields = {
    Field{"kind", Kind::Choice, "payload.kind 须为 image/doc", kAttachKinds},
    Field{"count", Kind::Unsigned, "payload.count 须为非负整数"},
    Field{"media_type", Kind::OptionalTrimmed}, Field{"size", Kind::OptionalUnsigned},
    Field{"session_id", Kind::OptionalTrimmed}};
constexpr std::array<std::string_view, 1> kSendFailed = {"chat_send_failed"};
constexpr std::array<Field, 4> kSendFailedFields = {
    Field{
        "error", Kind::NonEmptyTrimmed, "payload.error 须为非空字符串", {}, {}, kMaxSendErrorChars},
    kSendSource, Field{"model", Kind::OptionalTrimmed}, Field{"provider", Kind::OptionalTrimmed}};
constexpr std::array<std::string_view, 1> kTurnRecovery = {"turn_recovery"};
constexpr std::array<Field, 4> kTurnRecoveryFields = {
    Field{"kind", Kind::Choice, "payload.kind 须为 materialize/reattach_running/reattach_inflight",
          kRecoveryKinds},
    Field{"sessionId", Kind::NonEmptyTrimmed, "payload.sessionId 须为非空字符串"},
    Field{"inflightAgeMs", Kind::NonNegative, "payload.inflightAgeMs 须为非负整数"}, kSendSource};
constexpr std::array<std::string_view, 1> kPlanExecute = {"chat_plan_execute"};
constexpr std::array<Field, 1> kPlanExecuteFields = {
    Field{"from", Kind::Choice, "payload.from 须为 bar 或 message", kPlanFrom}};
constexpr std::array<std::string_view, 1> kCheckedPermission = {"chat_checked_permission"};
constexpr std::array<Field, 1> kCheckedPermissionFields = {
    Field{"permission", Kind::Choice, "payload.permission 须为 default、auto、all 或 plan",
          kPermissions}};
constexpr std::array<std::string_view, 1> kModelChecked = {"chat_model_checked"};
constexpr std::array<Field, 1> kModelCheckedFields = {
    Field{"model", Kind::NonEmpty, "payload.model 不能为空"}};
constexpr std::array<std::string_view, 1> kBoxQuota = {"settings_box_quota"};
constexpr std::array<Field, 2> kBoxQuotaFields = {
    Field{"quota", Kind::Choice, "payload.quota 须为 free 或 pro", kQuotas},
    Field{"plan", Kind::TextOrEmpty}};
constexpr std::array<std::string_view, 1> kExampleUsed = {"capability_example_used"};
constexpr std::array<Field, 3> kExampleUsedFields = {
    Field{"capability", Kind::NonEmptyTrimmed, "payload.capability 须为非空字符串"},
    Field{"source", Kind::Choice, "payload.source 须为 market_example", kExampleSources},
    Field{"domain", Kind::OptionalTrimmed}};
constexpr std::array<std::string_view, 1> kSessionRestore = {"session_restore"};
constexpr std::array<Field, 2> kSessionRestoreFields = {
    Field{"outcome", Kind::Choice, "payload.outcome 须为 restored 或 degraded", kRestoreOutcomes},
    Field{"reason", Kind::OptionalTrimmed}};
constexpr std::array<std::string_view, 1> kWebviewProbe = {"webview_probe"};
// `capsSchema` is the one member renamed on output; its message still names the key the front end
// sent. A value of 0 is refused, 1 is the lowest accepted.
constexpr std::array<Field, 2> kWebviewProbeFields = {
    Field{"capsSchema", Kind::Positive32, "payload.capsSchema 须为正整数", {}, "caps_schema"},
    Field{"caps", Kind::Capabilities, "payload.caps 须为对象"}};

// `rule_of` takes the first row that holds the name, so an event must not stand in two rows. The
// continuity steps reuse the field list of the handoff steps, so a change to `kHandoffStepFields`
// alters both. Only the last row lets the runtime facts into its output.
constexpr std::array<Rule, 17> kRules = {
    Rule{kHandoffSteps, kHandoffStepFields},
    Rule{kHandoffFailed, kHandoffFailedFields},
    Rule{kHandoffOpen, kHandoffOpenFields},
    Rule{kContinuitySteps, kHandoffStepFields},
    Rule{kContinuityFailed, kContinuityFailedFields},
    Rule{kFeedback, kFeedbackFields},
    Rule{kDislikeSubmit, kDislikeSubmitFields},
    Rule{kAddAttach, kAddAttachFields},
    Rule{kSendFailed, kSendFailedFields},
    Rule{kTurnRecovery, kTurnRecoveryFields},
    Rule{kPlanExecute, kPlanExecuteFields},
    Rule{kCheckedPermission, kCheckedPermissionFields},
    Rule{kModelChecked, kModelCheckedFields},
    Rule{kBoxQuota, kBoxQuotaFields},
    Rule{kExampleUsed, kExampleUsedFields},
    Rule{kSessionRestore, kSessionRestoreFields},
    Rule{kWebviewProbe, kWebviewProbeFields, /*runtime_facts=*/true},
};

bool contains(Words words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

const Rule* rule_of(std::string_view event_id) {
  for (const Rule& rule : kRules) {
    if (contains(rule.events, event_id)) return &rule;
  }
  return nullptr;
}

// The value of `key` in `object`, or null when absent.
const Json* member(const Json& object, std::string_view key) {
  // A member present with the value null gives a pointer to that null, not `nullptr`. The type
  // tests of the callers treat the two alike, so {"size": null} and {} have the same result.
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* text_of(const Json* value) {
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// An integer written with digits alone, within [low, high].
bool unsigned_within(const Json* value, std::uint64_t low, std::uint64_t high) {
  // The type test comes before the read: taken as an unsigned number, -1 would become 2^64 - 1 and
  // pass the range of `Unsigned`.
  if (value == nullptr || !value->is_number_unsigned()) return false;
  const auto number = value->get<std::uint64_t>();
  return number >= low && number <= high;
}

constexpr std::uint64_t kMaxNonNegative =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t kMaxUnsigned = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxPositive32 = std::numeric_limits<std::uint32_t>::max();

std::optional<std::string> non_empty_trimmed(const Json* value) {
  const std::string* text = text_of(value);
  if (text == nullptr) return std::nullopt;
  const std::string_view trimmed = vintrel::utf8::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The answer has all 14 names whatever was sent: a missing or non-boolean value becomes null and
// unlisted names vanish. For {"array_at": true, "css_layer": 1, "foo": true}, `array_at` is true,
// the 13 others are null and `foo` is gone.
Json capabilities_of(const Json& caps) {
  // `kCapabilities` is not in alphabetical order; passing through the map puts the keys in
  // ascending order before they are added to the object.
  std::map<std::string_view, Json> sorted;
  for (std::string_view name : kCapabilities) {
    const Json* found = member(caps, name);
    sorted.emplace(name, found != nullptr && found->is_boolean() ? *found : Json(nullptr));
  }
  Json out = Json::object();
  for (auto& [name, value] : sorted) out[std::string(name)] = std::move(value);
  return out;
}

using Output = std::map<std::string, Json>;

// Checks one member; on success the member's output (if any) is added to `out`.
vintrel::Result<void, std::string> check(const Field& field, const Json& object, Output& out) {
  const Json* value = member(object, field.key);
  const std::string key(field.output.empty() ? field.key : field.output);
  const auto reject = [&field]() {
    return vintrel::Err(std::string(field.message));
  };
  switch (field.kind) {
  case Kind::NonEmptyTrimmed: {
    auto text = non_empty_trimmed(value);
    if (!text) return reject();
    // The cut follows the trimming, so leading blanks do not use up the limit: 10 blanks and 400
    // characters leave the first 300 of those 400. The result is not trimmed again, so a text cut
    // just after a blank keeps that blank at its end.
    if (field.max_chars != 0)
      *text = std::string(vintrel::utf8::take_chars(*text, field.max_chars));
    out[key] = std::move(*text);
    return {};
  }
  case Kind::Trimmed: {
    const std::string* text = text_of(value);
    if (text == nullptr) return reject();
    out[key] = std::string(vintrel::utf8::trim(*text));
    return {};
  }
  case Kind::NonEmpty: {
    const std::string* text = text_of(value);
    if (text == nullptr || text->empty()) return reject();
    out[key] = *text;
    return {};
  }
  case Kind::Choice: {
    const std::string* text = text_of(value);
    if (text == nullptr || !contains(field.choices, *text)) return reject();
    out[key] = *text;
    return {};
  }
  case Kind::NonNegative:
  case Kind::Unsigned:
  case Kind::Positive32: {
    const std::uint64_t low = field.kind == Kind::Positive32 ? 1 : 0;
    const std::uint64_t high = field.kind == Kind::NonNegative ? kMaxNonNegative
                               : field.kind == Kind::Unsigned  ? kMaxUnsigned
                                                               : kMaxPositive32;
    if (!unsigned_within(value, low, high)) return reject();
    out[key] = *value;
    return {};
  }
  case Kind::Capabilities:
    if (value == nullptr || !value->is_object()) return reject();
    out[key] = capabilities_of(*value);
    return {};
  case Kind::ChoiceWhenText: {
    const std::string* text = text_of(value);
    if (text == nullptr) return {};
    if (!contains(field.choices, *text)) return reject();
    out[key] = *text;
    return {};
  }
  case Kind::OptionalTrimmed:
    if (auto text = non_empty_trimmed(value)) out[key] = std::move(*text);
    return {};
  case Kind::OptionalUnsigned:
    if (unsigned_within(value, 0, kMaxUnsigned)) out[key] = *value;
    return {};
  case Kind::TextOrEmpty: {
    const std::string* text = text_of(value);
    out[key] = text != nullptr ? *text : std::string();
    return {};
  }
  case Kind::DetailOfOther: {
    // Reads the raw payload, not `out`, so the result does not hang on the order of the fields. A
    // missing or unlisted reason passes here because the `Choice` field for "reason" refuses it.
    const std::string* reason = text_of(member(object, "reason"));
    if (reason == nullptr || *reason != "other") return {};
    auto text = non_empty_trimmed(value);
    if (!text) return reject();
    out[key] = std::move(*text);
    return {};
  }
  }
  return {};
}

// Takes the map by value and moves its values out. The map hands over its keys in ascending byte
// order, which is where the order of the answer comes from.
Json to_object(Output output) {
  Json object = Json::object();
  for (auto& [key, value] : output) object[key] = std::move(value);
  return object;
}

}  // namespace

// The order of the tests decides the answer: an unknown name is reported as unknown even when the
// payload is missing too. For `chat_add_attach` with {"kind": "doc", "count": 2, "media_type": "
// ", "x": 1} the answer is {"count": 2, "kind": "doc"}: the blank type and the unlisted key are
// left out.
vintrel::Result<Json, std::string> normalize_telemetry_payload(std::string_view event_id,
                                                               const Json* payload,
                                                               const RuntimeFacts& runtime_facts) {
  const bool absent = payload == nullptr || payload->is_null();
  if (contains(kWithoutPayload, event_id)) {
    if (!absent) return vintrel::Err(std::string(event_id) + std::string(kPayloadMustBeEmpty));
    return Json::object();
  }
  const Rule* rule = rule_of(event_id);
  if (rule == nullptr) return vintrel::Err(std::string(kUnknownEvent) + std::string(event_id));
  if (absent) return vintrel::Err(std::string(event_id) + std::string(kPayloadMissing));

  // A payload that is not an object has no members: the first required one fails.
  static const Json kNoMembers = Json::object();
  // Each rule begins with a required field, so an array or a text as payload gets that field's
  // message, for example "payload.kind 须为 image/doc" for `chat_add_attach`. A new rule made only
  // of optional fields would accept such a payload.
  const Json& object = payload->is_object() ? *payload : kNoMembers;
  Output out;
  for (const Field& field : rule->fields) {
    auto checked = check(field, object, out);
    if (!checked) return vintrel::Err(std::move(checked).error());
  }
  // Asked for after the fields have passed, so a refused probe does not gather facts. An empty
  // function is allowed and leaves them out.
  if (rule->runtime_facts && runtime_facts) {
    const Json facts = runtime_facts();
    if (facts.is_object()) {
      // `emplace` keeps an existing key, so a fact named `caps` or `caps_schema` could not replace
      // the checked member. The facts stay in a local because `items()` refers to them during the
      // loop.
      for (const auto& [key, value] : facts.items()) out.emplace(key, value);
    }
  }
  return to_object(std::move(out));
}

// The list is built once, on the first call, and kept in a static, so the returned span stays
// valid for the whole run. It is drawn from the same two tables the check uses: 59 names without
// payload, then 22 from `kRules`.
std::span<const std::string_view> telemetry_event_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all(kWithoutPayload.begin(), kWithoutPayload.end());
    for (const Rule& rule : kRules) all.insert(all.end(), rule.events.begin(), rule.events.end());
    return all;
  }();
  return names;
}

}  // namespace kelvane::telemetry_commands
