/*
 * Checks the rules that accept, trim or refuse the payload of each telemetry event, without a
 * dispatcher or recorder. The cases stand in three tables: events that take no payload, accepted
 * payloads with their normalised form, and refused payloads with their message. Most tests walk a
 * table and pass each entry as JSON text through normalize(), which calls the function under test
 * with fixed runtime facts. The first two tables together must also name every known event, so a
 * new event needs an entry in one of them and a new total.
 */
#include "app/lib/commands/telemetry/telemetry_payload.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json.h"

namespace kelvane::telemetry_commands {
namespace {

using vintrel::json::Json;

// Payloads are read from their text, as the IPC transport reads them: how a number is written
// decides whether it is an integer.
Json parse(std::string_view text) {
  auto parsed = vintrel::json::parse_strict(text);
  // Bad text in a table is reported as a failure here, and the caller goes on with a null value.
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(parsed).value() : Json();
}

// Stands in for the facts about the running system. The null build shows that an unknown fact is
// passed on as null and not left out.
Json facts() {
  return Json{{"os_version", "12"},
              {"os_build", nullptr},
              {"webview_engine", "WebKitGTK"},
              {"webview_version", "2.50.1"}};
}

// The payload text, or none for an absent payload.
vintrel::Result<Json, std::string> normalize(std::string_view event,
                                             const std::optional<std::string_view>& payload) {
  // Keeps two kinds of absence apart: no text gives a null pointer, while the text "null" gives a
  // pointer to a JSON null. The value is a local because the pointer to it must stay valid during
  // the call.
  const Json value = payload ? parse(*payload) : Json();
  return normalize_telemetry_payload(event, payload ? &value : nullptr, facts);
}

// These 59 names and the 22 different names in kAccepted make up the 81 events that the first test
// expects.
constexpr std::string_view kWithoutPayload[] = {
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

// One accepted payload of every event that has one, with what it becomes.
struct Accepted {
  std::string_view event;
  // Kept as text and parsed in the test, so that the way a number is written is part of the case.
  std::string_view payload;
  // Parsed and written out again before the comparison, so line breaks and blanks between the
  // members do not matter here.
  std::string_view normalized;
};
// The rules differ in small ways. A blank sourceTool is allowed for handoff_failed and becomes "".
// The feedback events keep the blanks in " s ", while turn_recovery trims them. turnIndex may
// reach 9223372036854775807, the largest signed 64-bit number, and count may reach the largest
// unsigned one. Optional values of the wrong type are mostly dropped, such as the size "12" or the
// source 7, but a plan of 3 becomes "". The probe lists all its known capabilities and gives null
// for those that are missing or not boolean.
constexpr Accepted kAccepted[] = {
    {"handoff_start", R"({"sourceTool":" claude ","x":1})", R"({"sourceTool":"claude"})"},
    {"handoff_success", R"({"sourceTool":"codex"})", R"({"sourceTool":"codex"})"},
    {"handoff_preview_click", R"({"sourceTool":"\u3000cursor"})", R"({"sourceTool":"cursor"})"},
    {"handoff_failed", R"({"sourceTool":"  ","stage":"resolve"})",
     R"({"sourceTool":"","stage":"resolve"})"},
    {"handoff_open", R"({"entry":"context_pressure"})", R"({"entry":"context_pressure"})"},
    {"continuity_start", R"({"sourceTool":"claude"})", R"({"sourceTool":"claude"})"},
    {"continuity_success", R"({"sourceTool":"claude","stage":"resolve"})",
     R"({"sourceTool":"claude"})"},
    {"continuity_preview_exp", R"({"sourceTool":" a "})", R"({"sourceTool":"a"})"},
    {"continuity_failed", R"({"sourceTool":"claude","stage":"preview"})",
     R"({"sourceTool":"claude","stage":"preview"})"},
    {"chat_message_feedback_like", R"({"sessionId":" s ","turnIndex":0})",
     R"({"sessionId":" s ","turnIndex":0})"},
    {"chat_message_feedback_dislike", R"({"turnIndex":9223372036854775807,"sessionId":"s"})",
     R"({"sessionId":"s","turnIndex":9223372036854775807})"},
    {"chat_message_feedback_dislike_submit",
     R"({"sessionId":"s","turnIndex":3,"reason":"unclear","detail":"ignored"})",
     R"({"reason":"unclear","sessionId":"s","turnIndex":3})"},
    {"chat_message_feedback_dislike_submit",
     R"({"sessionId":"s","turnIndex":3,"reason":"other","detail":" too slow "})",
     R"({"detail":"too slow","reason":"other","sessionId":"s","turnIndex":3})"},
    {"chat_add_attach", R"({"kind":"image","count":2,"media_type":" image/png ","extra":1})",
     R"({"count":2,"kind":"image","media_type":"image/png"})"},
    {"chat_add_attach",
     R"({"kind":"doc","count":0,"size":"12","media_type":"  ","session_id":" s1 "})",
     R"({"count":0,"kind":"doc","session_id":"s1"})"},
    {"chat_add_attach", R"({"kind":"doc","count":18446744073709551615,"size":5})",
     R"({"count":18446744073709551615,"kind":"doc","size":5})"},
    {"chat_send_failed", R"({"error":" timeout ","source":7,"model":" m ","provider":""})",
     R"({"error":"timeout","model":"m"})"},
    {"chat_send_failed", R"({"error":"e","source":"pump","provider":"p"})",
     R"({"error":"e","provider":"p","source":"pump"})"},
    {"turn_recovery",
     R"({"kind":"reattach_inflight","sessionId":" s ","inflightAgeMs":1200,"source":"watch"})",
     R"({"inflightAgeMs":1200,"kind":"reattach_inflight","sessionId":"s","source":"watch"})"},
    {"turn_recovery", R"({"kind":"materialize","sessionId":"s","inflightAgeMs":0,"source":null})",
     R"({"inflightAgeMs":0,"kind":"materialize","sessionId":"s"})"},
    {"chat_plan_execute", R"({"from":"bar"})", R"({"from":"bar"})"},
    {"chat_checked_permission", R"({"permission":"plan"})", R"({"permission":"plan"})"},
    {"chat_model_checked", R"({"model":" gpt "})", R"({"model":" gpt "})"},
    {"settings_box_quota", R"({"quota":"pro","plan":" Max "})",
     R"({"plan":" Max ","quota":"pro"})"},
    {"settings_box_quota", R"({"quota":"free","plan":3})", R"({"plan":"","quota":"free"})"},
    {"capability_example_used",
     R"({"capability":" pdf ","source":"market_example","domain":" docs "})",
     R"({"capability":"pdf","domain":"docs","source":"market_example"})"},
    {"session_restore", R"({"outcome":"degraded","reason":" gone "})",
     R"({"outcome":"degraded","reason":"gone"})"},
    {"session_restore", R"({"outcome":"restored","reason":" "})", R"({"outcome":"restored"})"},
    {"webview_probe", R"({"capsSchema":4294967295,"caps":{"css_layer":true,"pdf_embed":"yes",
       "array_at":false,"unknown_cap":true}})",
     R"({"caps":{"array_at":false,"array_find_last":null,"color_mix":null,
       "container_queries":null,"crypto_random_uuid":null,"css_layer":true,"has_selector":null,
       "logical_props":null,"logical_props_specificity":null,"object_has_own":null,
       "pdf_embed":null,"regexp_lookbehind":null,"structured_clone":null,"url_can_parse":null},
       "caps_schema":4294967295,"os_build":null,"os_version":"12","webview_engine":"WebKitGTK",
       "webview_version":"2.50.1"})"},
};

TEST(TelemetryPayloadTest, TheTableHasTheEightyOneEvents) {
  std::set<std::string_view> expected(std::begin(kWithoutPayload), std::end(kWithoutPayload));
  // Several events have more than one entry in the table; the set counts each name once.
  for (const Accepted& a : kAccepted) expected.insert(a.event);
  const auto names = telemetry_event_names();
  // The number is checked apart from the set below, because a name that stood twice in the list
  // would disappear in the set.
  EXPECT_EQ(names.size(), 81U);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), expected);
}

TEST(TelemetryPayloadTest, EventsWithoutPayloadAcceptOnlyAnAbsentOne) {
  for (std::string_view event : kWithoutPayload) {
    SCOPED_TRACE(event);
    // Both forms of absence give an empty object, so the recorder gets an object in either case.
    EXPECT_EQ(normalize(event, std::nullopt).value(), Json::object());
    EXPECT_EQ(normalize(event, "null").value(), Json::object());
    const std::string refused = std::string(event) + " payload 须为空";
    // Even an empty object, an empty list or an empty text is a payload and is refused; only null
    // counts as none.
    for (std::string_view payload : {"{}", "[]", "0", "\"\"", R"({"a":1})"}) {
      SCOPED_TRACE(payload);
      const auto normalized = normalize(event, payload);
      // Stops here if the payload was accepted, since there would be no error to read in the next
      // line.
      ASSERT_FALSE(normalized);
      EXPECT_EQ(normalized.error(), refused);
    }
  }
}

TEST(TelemetryPayloadTest, EveryEventWithAPayloadKeepsWhatItsRuleAllows) {
  for (const Accepted& a : kAccepted) {
    // The payload is part of the trace because the event name alone does not identify an entry.
    SCOPED_TRACE(std::string(a.event) + " " + std::string(a.payload));
    const auto normalized = normalize(a.event, a.payload);
    ASSERT_TRUE(normalized) << normalized.error();
    // Compared as text: the members must stand in ascending key order.
    EXPECT_EQ(vintrel::json::dump(*normalized), vintrel::json::dump(parse(a.normalized)));
  }
}

// A missing payload has its own message, which names the event. It must win over the messages
// about single members, such as the one for sourceTool.
TEST(TelemetryPayloadTest, EveryEventWithAPayloadRefusesAMissingOne) {
  // The set keeps an event with several accepted payloads from being tested several times.
  std::set<std::string_view> events;
  for (const Accepted& a : kAccepted) events.insert(a.event);
  for (std::string_view event : events) {
    SCOPED_TRACE(event);
    // Tries both a null pointer and a JSON null, which must give the same answer.
    for (const std::optional<std::string_view>& payload :
         {std::optional<std::string_view>(), std::optional<std::string_view>("null")}) {
      const auto normalized = normalize(event, payload);
      ASSERT_FALSE(normalized);
      EXPECT_EQ(normalized.error(), std::string(event) + " 缺少 payload");
    }
  }
}

// Names are matched exactly: a blank, a line break or a capital letter makes them unknown. The
// message repeats the name untrimmed, and it comes even though the payload is missing too, so the
// name is checked first.
TEST(TelemetryPayloadTest, UnknownNamesAreRefusedAsSent) {
  for (std::string_view event : {"settings_page_about ", "Settings_page_about", "", "nope",
                                 " handoff_start", "webview_probe\n"}) {
    SCOPED_TRACE(event);
    const auto normalized = normalize(event, std::nullopt);
    ASSERT_FALSE(normalized);
    EXPECT_EQ(normalized.error(), "未知遥测事件：" + std::string(event));
  }
}

// The first failing check of the rule answers its own message.
struct Refused {
  std::string_view event;
  std::string_view payload;
  // The complete text of the error. It does not name the event, so different events can share a
  // message.
  std::string_view message;
};
// Several entries break two rules to fix the order of the checks: a feedback report without
// sessionId and detail is refused for sessionId. Integers are judged by their written form, so
// 1.0, 1e3 and -0 are refused although their values are whole. Others lie just past a limit:
// 9223372036854775808 for turnIndex, 18446744073709551616 for count, and both 0 and 4294967296 for
// capsSchema, whose range is 1 to 4294967295.
constexpr Refused kRefused[] = {
    {"handoff_start", "[]", "payload.sourceTool 须为非空字符串"},
    {"handoff_start", R"({"sourceTool":" \t"})", "payload.sourceTool 须为非空字符串"},
    {"handoff_success", R"({"sourceTool":1})", "payload.sourceTool 须为非空字符串"},
    {"handoff_preview_click", R"("claude")", "payload.sourceTool 须为非空字符串"},
    {"handoff_failed", R"({"stage":"resolve"})", "payload.sourceTool 须为字符串"},
    {"handoff_failed", R"({"sourceTool":"c","stage":"Resolve"})",
     "payload.stage 须为 resolve、preview 或 start"},
    {"handoff_open", R"({"entry":"menu"})",
     "payload.entry 须为 message_hover、session_menu 或 context_pressure"},
    {"continuity_start", R"({"sourceTool":""})", "payload.sourceTool 须为非空字符串"},
    {"continuity_success", "{}", "payload.sourceTool 须为非空字符串"},
    {"continuity_preview_exp", R"({"sourceTool":null})", "payload.sourceTool 须为非空字符串"},
    {"continuity_failed", R"({"stage":"start"})", "payload.sourceTool 须为非空字符串"},
    {"continuity_failed", R"({"sourceTool":"c","stage":"resolve"})",
     "payload.stage 须为 preview 或 start"},
    {"chat_message_feedback_like", R"({"sessionId":"","turnIndex":1})",
     "payload.sessionId 不能为空"},
    {"chat_message_feedback_like", R"({"sessionId":"s","turnIndex":-1})",
     "payload.turnIndex 须为非负整数"},
    {"chat_message_feedback_like", R"({"sessionId":"s","turnIndex":1.5})",
     "payload.turnIndex 须为非负整数"},
    {"chat_message_feedback_dislike", R"({"sessionId":"s","turnIndex":"2"})",
     "payload.turnIndex 须为非负整数"},
    {"chat_message_feedback_dislike", R"({"sessionId":"s","turnIndex":1.0})",
     "payload.turnIndex 须为非负整数"},
    {"chat_message_feedback_dislike", R"({"sessionId":"s","turnIndex":1e3})",
     "payload.turnIndex 须为非负整数"},
    {"chat_message_feedback_dislike", R"({"sessionId":"s","turnIndex":-0})",
     "payload.turnIndex 须为非负整数"},
    {"chat_message_feedback_dislike", R"({"sessionId":"s","turnIndex":9223372036854775808})",
     "payload.turnIndex 须为非负整数"},
    {"chat_message_feedback_dislike_submit", R"({"turnIndex":1,"reason":"other"})",
     "payload.sessionId 不能为空"},
    {"chat_message_feedback_dislike_submit", R"({"sessionId":"s","turnIndex":1,"reason":"bad"})",
     "payload.reason 须为 misunderstanding、context_error、unclear、code_error、unprofessional、"
     "code_format_error 或 other"},
    {"chat_message_feedback_dislike_submit",
     R"({"sessionId":"s","turnIndex":1,"reason":"other","detail":"  "})",
     "reason 为 other 时 payload.detail 不能为空"},
    {"chat_message_feedback_dislike_submit", R"({"sessionId":"s","turnIndex":1,"reason":"other"})",
     "reason 为 other 时 payload.detail 不能为空"},
    {"chat_add_attach", R"({"kind":"Image","count":1})", "payload.kind 须为 image/doc"},
    {"chat_add_attach", R"({"kind":"doc","count":-1})", "payload.count 须为非负整数"},
    {"chat_add_attach", R"({"kind":"doc","count":18446744073709551616})",
     "payload.count 须为非负整数"},
    {"chat_add_attach", R"({"count":1})", "payload.kind 须为 image/doc"},
    {"chat_send_failed", R"({"error":" ","source":"send"})", "payload.error 须为非空字符串"},
    {"chat_send_failed", R"({"error":"e","source":"retry"})",
     "payload.source 须为 send/resend/pump/watch/restore"},
    {"turn_recovery", R"({"kind":"restart","sessionId":"s","inflightAgeMs":1})",
     "payload.kind 须为 materialize/reattach_running/reattach_inflight"},
    {"turn_recovery", R"({"kind":"materialize","sessionId":" ","inflightAgeMs":1})",
     "payload.sessionId 须为非空字符串"},
    {"turn_recovery", R"({"kind":"materialize","sessionId":"s","inflightAgeMs":-5})",
     "payload.inflightAgeMs 须为非负整数"},
    {"turn_recovery", R"({"kind":"materialize","sessionId":"s","inflightAgeMs":5,"source":"x"})",
     "payload.source 须为 send/resend/pump/watch/restore"},
    {"chat_plan_execute", R"({"from":"menu"})", "payload.from 须为 bar 或 message"},
    {"chat_checked_permission", R"({"permission":"bypass"})",
     "payload.permission 须为 default、auto、all 或 plan"},
    {"chat_model_checked", R"({"model":""})", "payload.model 不能为空"},
    {"settings_box_quota", R"({"quota":"team","plan":"x"})", "payload.quota 须为 free 或 pro"},
    {"capability_example_used", R"({"capability":" ","source":"market_example"})",
     "payload.capability 须为非空字符串"},
    {"capability_example_used", R"({"capability":"pdf","source":"market"})",
     "payload.source 须为 market_example"},
    {"session_restore", R"({"outcome":"lost"})", "payload.outcome 须为 restored 或 degraded"},
    {"webview_probe", R"({"capsSchema":0,"caps":{}})", "payload.capsSchema 须为正整数"},
    {"webview_probe", R"({"capsSchema":4294967296,"caps":{}})", "payload.capsSchema 须为正整数"},
    {"webview_probe", R"({"capsSchema":1,"caps":[]})", "payload.caps 须为对象"},
    {"webview_probe", R"({"capsSchema":1})", "payload.caps 须为对象"},
};

TEST(TelemetryPayloadTest, EachBrokenRuleAnswersItsMessage) {
  for (const Refused& r : kRefused) {
    SCOPED_TRACE(std::string(r.event) + " " + std::string(r.payload));
    const auto normalized = normalize(r.event, r.payload);
    // If a payload is accepted by mistake, the failure shows what it was turned into.
    ASSERT_FALSE(normalized) << vintrel::json::dump(*normalized);
    EXPECT_EQ(normalized.error(), r.message);
  }
}

TEST(TelemetryPayloadTest, ASendFailureKeepsTheFirstThreeHundredCharacters) {
  std::string error;
  // One character more than the limit. Each takes three bytes in UTF-8, so the text is 903 bytes
  // long.
  for (int i = 0; i < 301; ++i) error += "错";
  // The blanks show that trimming comes before cutting. Cut first, the leading blank would use up
  // one of the 300 places and only 299 characters would remain.
  const Json payload = {{"error", " " + error + " "}};
  const auto normalized = normalize_telemetry_payload("chat_send_failed", &payload, facts);
  ASSERT_TRUE(normalized) << normalized.error();
  // The limit counts characters and not bytes: 300 of them are 900 bytes here, while a cut at 300
  // bytes would keep only 100.
  EXPECT_EQ((*normalized)["error"], error.substr(0, 300 * std::string("错").size()));
}

TEST(TelemetryPayloadTest, OnlyTheProbeAsksForTheRuntimeFacts) {
  int asked = 0;
  // Counts its calls through a reference to the local counter, so the test can see when the facts
  // are requested.
  const RuntimeFacts counted = [&asked] {
    ++asked;
    return Json{{"os_version", "12"}};
  };
  const Json attach = parse(R"({"kind":"doc","count":1})");
  EXPECT_TRUE(normalize_telemetry_payload("chat_add_attach", &attach, counted));
  // Called with a null pointer, as for an event that was sent without a payload.
  EXPECT_TRUE(normalize_telemetry_payload("settings_page_about", nullptr, counted));
  // Neither an event with a payload nor one without may trigger the lookup.
  EXPECT_EQ(asked, 0);
  const Json probe = parse(R"({"capsSchema":2,"caps":{}})");
  const auto normalized = normalize_telemetry_payload("webview_probe", &probe, counted);
  ASSERT_TRUE(normalized) << normalized.error();
  // Exactly one call: the facts are fetched once and not separately for each member.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ((*normalized)["os_version"], "12");
  // The member arrives as capsSchema and is recorded as caps_schema, next to the runtime facts in
  // the same object.
  EXPECT_EQ((*normalized)["caps_schema"], 2);
}

}  // namespace
}  // namespace kelvane::telemetry_commands
