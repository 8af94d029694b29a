#include "engine/capabilities/tools/request_user_input.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json.h"
#include "engine/kernel/message_json.h"
#include "tests/support/scripted_requester.h"

namespace vintrel::tools {
namespace {

using json::Json;
using namespace std::string_literals;
using kelvane::testing::ScriptedRequester;

constexpr std::string_view kNoAnswer =
    "No answer was provided. Proceed with your own best judgment; only ask again if you are truly "
    "blocked.";
constexpr std::string_view kNotSupported =
    "Interactive questions are not supported in this environment.";

Json parse(std::string_view text) {
  auto value = json::parse_strict(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

kernel::ToolContext context_of(const ScriptedRequester& host) {
  kernel::ToolContext context;
  context.requester = host.requests().requester();
  return context;
}

const kernel::ImageContent kPng{.media_type = "image/png", .data = "iVBORw0KGgo="};
const kernel::ImageContent kJpeg{.media_type = "image/jpeg", .data = "/9j/4AAQ"};

TEST(RequestUserInputToolTest, SingleQuestionRoundTripsThroughTheHost) {
  struct Case {
    std::string_view name;
    std::string arguments;
    Json sent;
    Json answer;
    kernel::ToolResult expected;
  };
  const Case cases[] = {
      {"header and mode derived from the question",
       R"({"question":"Which database should we use for caching?"})",
       parse(R"({"question":"Which database should we use for caching?",)"
             R"("header":"Which database should we…","mode":"text","options":[],"custom":true})"),
       parse(R"({"declined":false,"text":"Redis"})"),
       {.output = R"(User answered: "Redis")"}},
      {"options make it single; selection, text and images",
       R"({"header":"DB","question":"Pick","options":[{"label":"A","description":"first"},)"
       R"({"label":"B"}]})",
       parse(R"({"question":"Pick","header":"DB","mode":"single",)"
             R"("options":[{"label":"A","description":"first"},{"label":"B"}],"custom":true})"),
       Json{{"declined", false},
            {"selected", {"A", "B"}},
            {"text", "note"},
            {"images", {kernel::to_json(kPng), kernel::to_json(kJpeg)}}},
       {.output =
            R"(User selected: "A", "B", and User answered: "note", and User attached 2 images)",
        .images = {kPng, kJpeg}}},
      {"declined answer",
       R"({"header":"H","question":"Q?"})",
       parse(R"({"question":"Q?","header":"H","mode":"text","options":[],"custom":true})"),
       parse(R"({"declined":true,"selected":[],"text":null})"),
       {.output = std::string(kNoAnswer)}},
      {"unreadable answer counts as declined",
       R"({"header":"H","question":"Q?","custom":false})",
       parse(R"({"question":"Q?","header":"H","mode":"text","options":[],"custom":false})"),
       parse(R"({"selected":["A"]})"),
       {.output = std::string(kNoAnswer)}},
      {"no answer available",
       R"({"header":"H","question":"Q?"})",
       parse(R"({"question":"Q?","header":"H","mode":"text","options":[],"custom":true})"),
       Json(nullptr),
       {.output = std::string(kNotSupported), .is_error = true}},
      {"a questions array of one asks the question itself",
       R"({"questions":[{"header":"H","question":"Q?","mode":"multiple",)"
       R"("options":[{"label":"x"}]}],"header":"ignored"})",
       parse(R"({"question":"Q?","header":"H","mode":"multiple","options":[{"label":"x"}],)"
             R"("custom":true})"),
       parse(R"({"declined":false,"selected":["x"]})"),
       {.output = R"(User selected: "x")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRequester host(std::vector<Json>{c.answer});
    RequestUserInputTool tool;
    EXPECT_EQ(tool.execute(c.arguments, context_of(host)), c.expected);
    const auto asked = host.asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, "request_user_input");
    EXPECT_EQ(json::dump(*asked[0].payload), json::dump(c.sent));
  }
}

TEST(RequestUserInputToolTest, BatchAsksUpToFourAndNumbersTheAnswers) {
  const std::string five =
      R"({"questions":[)"
      R"({"header":"One","question":"1?"},{"header":"Two","question":"2?"},)"
      R"({"header":"Three","question":"3?"},{"header":"Four","question":"4?"},)"
      R"({"header":"Five","question":"5?"}]})";
  const std::string three =
      R"({"questions":[{"header":"One","question":"1?"},)"
      R"({"header":"Two","question":"2?"},{"header":"Three","question":"3?"}]})";
  const std::string two = R"({"questions":[{"header":"One","question":"1?"},)"
                          R"({"header":"Two","question":"2?"}]})";
  struct Case {
    std::string_view name;
    std::string arguments;
    std::size_t questions_sent;
    Json answer;
    kernel::ToolResult expected;
  };
  const Case cases[] = {
      {"fifth question dropped; missing responses read as declined",
       five,
       4,
       Json{{"responses", {{{"declined", false}, {"text", "yes"}}}}},
       {.output = "Q1 (One): User answered: \"yes\"\nQ2 (Two): No answer (declined).\n"
                  "Q3 (Three): No answer (declined).\nQ4 (Four): No answer (declined)."}},
      {"two responses for three questions",
       three,
       3,
       Json{{"responses",
             {{{"declined", true}}, {{"declined", false}, {"images", {kernel::to_json(kPng)}}}}}},
       {.output = "Q1 (One): No answer (declined).\nQ2 (Two): User selected nothing., and User "
                  "attached 1 image\nQ3 (Three): No answer (declined).",
        .images = {kPng}}},
      {"all declined",
       two,
       2,
       Json{{"responses",
             {{{"declined", true}}, {{"declined", true}, {"images", {kernel::to_json(kPng)}}}}}},
       {.output = std::string(kNoAnswer)}},
      {"one unreadable response spoils the list",
       two,
       2,
       Json{{"responses", {{{"declined", false}, {"text", "a"}}, {{"text", "b"}}}}},
       {.output = "Q1 (One): No answer (declined).\nQ2 (Two): No answer (declined)."}},
      {"answer without responses",
       two,
       2,
       Json{{"answers", Json::array()}},
       {.output = "Q1 (One): No answer (declined).\nQ2 (Two): No answer (declined)."}},
      {"no answer available",
       two,
       2,
       Json(nullptr),
       {.output = std::string(kNotSupported), .is_error = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRequester host(std::vector<Json>{c.answer});
    RequestUserInputTool tool;
    EXPECT_EQ(tool.execute(c.arguments, context_of(host)), c.expected);
    const auto asked = host.asked();
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_TRUE(asked[0].payload->contains("questions"));
    EXPECT_EQ((*asked[0].payload)["questions"].size(), c.questions_sent);
    EXPECT_EQ((*asked[0].payload)["questions"][0]["header"], "One");
  }
}

TEST(RequestUserInputToolTest, BadArgumentsFailBeforeAsking) {
  struct Case {
    std::string_view name;
    std::string arguments;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"not JSON", "{", "invalid request_user_input arguments: "},
      {"duplicate member", R"({"question":"a","question":"b"})",
       "invalid request_user_input arguments: "},
      {"empty questions", R"({"questions":[]})",
       "request_user_input: `questions` must be a non-empty array"},
      {"multiple without options",
       R"({"header":"H","question":"Q","mode":"multiple","options":[]})",
       "request_user_input: single/multiple mode requires a non-empty `options` array"},
      {"unknown mode", R"({"header":"H","question":"Q","mode":"pick"})",
       "invalid request_user_input arguments: unknown variant `pick`, expected one of `single`, "
       "`multiple`, `text`"},
      {"numeric header and a blank question", R"({"header":7,"question":" \n\t"})",
       "invalid request_user_input arguments: "},
      {"options as plain strings", R"({"header":"H","question":"Q","options":["a","b"]})",
       "invalid request_user_input arguments: "},
      {"bad element of questions",
       R"({"questions":[{"header":"H","question":"Q"},{"header":"H"}]})",
       "invalid question in `questions`: missing field `question`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRequester host;
    RequestUserInputTool tool;
    const kernel::ToolResult result = tool.execute(c.arguments, context_of(host));
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.output.starts_with(c.expected_prefix)) << result.output;
    EXPECT_TRUE(host.asked().empty());
  }
}

TEST(NormalizeQuestionTest, FillsModeAndHeader) {
  struct Case {
    std::string_view name;
    std::string question;
    std::string expected;
  };
  const Case cases[] = {
      {"blank header replaced from the first non-blank line",
       R"({"header":"   ","question":"\n  \r\n  Short one  \r\nmore"})",
       R"({"header":"Short one","question":"\n  \r\n  Short one  \r\nmore","mode":"text"})"},
      {"options make it single", R"({"header":"H","question":"Q","options":[{"label":"a"}]})",
       R"({"header":"H","question":"Q","options":[{"label":"a"}],"mode":"single"})"},
      {"null mode and empty options make it text",
       R"({"header":"H","question":"Q","mode":null,"options":[]})",
       R"({"header":"H","question":"Q","mode":"text","options":[]})"},
      {"24 characters kept without an ellipsis", R"({"question":"abcdefghijklmnopqrstuvwx"})",
       R"({"question":"abcdefghijklmnopqrstuvwx","mode":"text","header":"abcdefghijklmnopqrstuvwx"})"},
      {"longer lines cut by characters",
       R"({"question":"数据库数据库数据库数据库数据库数据库数据库数据库数据库"})",
       R"({"question":"数据库数据库数据库数据库数据库数据库数据库数据库数据库","mode":"text","header":"数据库数据库数据库数据库数据库数据库数据库数据库…"})"},
      {"not an object", R"(["Q?"])", R"(["Q?"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(normalize_question(parse(c.question))), c.expected);
  }
}

TEST(AnswerSummaryTest, QuotesAndCounts) {
  struct Case {
    std::string_view name;
    UserInputResponse response;
    std::string expected;
  };
  const Case cases[] = {
      {"blank text kept as typed", {.text = "  "}, R"(User answered: "  ")"},
      {"nothing at all", {}, "User selected nothing."},
      {"selection with a blank text", {.selected = {"A"}, .text = " "}, R"(User selected: "A")"},
      {"escapes",
       {.text = "say \"hi\"\\\t\r\n\0x\u200b'é中"s},
       R"(User answered: "say \"hi\"\\\t\r\n\0x\u{200b}'é中")"},
      {"one image only", {.images = {kPng}}, "User selected nothing., and User attached 1 image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer_summary(c.response), c.expected);
  }
  EXPECT_EQ(batch_answer_text({.declined = true, .text = "x"}), "No answer (declined).");
}

TEST(UserInputRecordsTest, WriteAndReadBack) {
  const UserInputRequest request{
      .question = "Q?",
      .header = "H",
      .mode = UserInputMode::Multiple,
      .options = {{.label = "a", .description = "first"}, {.label = "b"}},
      .custom = false};
  EXPECT_EQ(json::dump(to_json(request)),
            R"({"question":"Q?","header":"H","mode":"multiple","options":[{"label":"a",)"
            R"("description":"first"},{"label":"b"}],"custom":false})");
  EXPECT_EQ(json::decode<UserInputRequest>(to_json(request), "$"), request);

  const UserInputResponse plain{.declined = false, .selected = {"a"}};
  EXPECT_EQ(json::dump(to_json(plain)), R"({"declined":false,"selected":["a"],"text":null})");
  const UserInputResponse with_image{.declined = false, .text = "t", .images = {kPng}};
  EXPECT_EQ(json::decode<UserInputResponse>(to_json(with_image), "$"), with_image);

  // The array forms list the members in declared order; trailing ones may be left out.
  EXPECT_EQ(json::decode<UserInputRequest>(parse(R"(["Q?","H","text",[["a"]]])"), "$"),
            (UserInputRequest{.question = "Q?", .header = "H", .options = {{.label = "a"}}}));
  EXPECT_EQ(json::decode<UserInputResponse>(parse(R"([true])"), "$"),
            (UserInputResponse{.declined = true}));
  EXPECT_FALSE(json::decode<UserInputResponse>(parse(R"([true,[],null,[],1])"), "$"));
}

TEST(RequestUserInputToolTest, DescriptionAndSchemaHoldTheirFixedForms) {
  RequestUserInputTool tool;
  EXPECT_EQ(tool.description().size(), 1157u);
  const Json schema = tool.parameters_schema();
  EXPECT_FALSE(schema.contains("required"));
  EXPECT_EQ(schema["properties"]["questions"]["maxItems"], 4);
  EXPECT_EQ(schema["properties"]["questions"]["items"]["required"],
            Json::array({"header", "question"}));
  Json top = schema["properties"];
  top.erase("questions");
  EXPECT_EQ(schema["properties"]["questions"]["items"]["properties"], top);
  EXPECT_FALSE(tool.parallel_safe("{}"));
  EXPECT_FALSE(tool.risk("{}"));
}

}  // namespace
}  // namespace vintrel::tools
