/*
 * Checks the JSON form of stored display records by reading it and comparing the text written back
 * character for character, which makes key order, defaults and dropped keys part of what is
 * tested. Messages pass through round_trip() as one-element lists, so their error paths begin at
 * $[0]. Images and event records are decoded singly from the path $, because they also accept an
 * array in place of an object.
 */
#include "app/session_store/display_records.h"

#include <gtest/gtest.h>

namespace kelvane::session_store {
namespace {

using vintrel::json::Json;

// Reads one record from its text and writes it back.
struct RoundTrip {
  // Tells success from failure. On failure only the error is filled, on success only the written
  // text.
  bool read = false;
  std::string error;
  std::string written;
};
// Wraps the record in a list, because the functions under test handle whole lists, and cuts the
// brackets off again afterwards. For a dump of [{"a":1}], nine characters long, substr(1, 7)
// leaves {"a":1}. This relies on the dump being compact, with no space inside the brackets.
RoundTrip round_trip(std::string_view text) {
  auto read = display_messages_from_json("[" + std::string(text) + "]");
  if (!read) return {false, read.error().message, ""};
  std::string written = vintrel::json::dump(display_messages_to_json(*read));
  return {true, "", written.substr(1, written.size() - 2)};
}

// The order of keys on reading is free, but writing follows one fixed order for each role. Records
// are compared as text, so a new field must be written at its intended place and entered in the
// expected texts here.
TEST(DisplayRecordsTest, MessagesReadAndWriteBackInTheirKeyOrder) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view written;  // empty: reading fails
    std::string_view error;    // a part of the error
  };
  // Several inputs differ from their output on purpose. An absent status becomes "completed", an
  // empty images list, a null tokenUsage and the unknown key x disappear, and the purpose
  // {"final_candidate":null} becomes the plain name. The two flags of a tool call are written even
  // when false, while an absent output, success or durationMs stays absent. Not every null is
  // accepted: for images it is an error.
  const Case cases[] = {
      {"bare assistant record",
       R"({"reasoning":"","toolCalls":[],"content":"","role":"assistant"})",
       R"({"role":"assistant","content":"","reasoning":"","toolCalls":[],"status":"completed"})",
       ""},
      {"user without images or client id", R"({"role":"user","content":"hi","images":[]})",
       R"({"role":"user","content":"hi"})", ""},
      {"user with everything",
       R"({"role":"user","content":"hi","images":[{"mediaType":"image/png","data":"AA=="}],)"
       R"("clientMessageId":"c1"})",
       R"({"role":"user","content":"hi","images":[{"mediaType":"image/png","data":"AA=="}],)"
       R"("clientMessageId":"c1"})",
       ""},
      {"token usage null drops the key",
       R"({"role":"assistant","content":"a","reasoning":"r","toolCalls":[],"tokenUsage":null,)"
       R"("status":"running"})",
       R"({"role":"assistant","content":"a","reasoning":"r","toolCalls":[],"status":"running"})",
       ""},
      {"assistant with every field, given out of order",
       R"({"turnError":"e","activities":[1],"completion":{"c":1},"status":"cancelled",)"
       R"("notices":["n"],"contextStats":{"s":1},"toolBatches":[{}],"phase":"p",)"
       R"("warnings":["w"],"llmRequests":[{"r":1}],"tokenUsage":{"t":1},"completedAt":9,)"
       R"("startedAt":8,"toolCalls":[{"id":"c","name":"bash","arguments":"{}","output":"o",)"
       R"("success":true,"durationMs":5,"pendingApproval":true,"outputIsSummary":true}],)"
       R"("timeline":[{"k":1}],"textSegments":[{"purpose":{"final_candidate":null},)"
       R"("requestId":3,"text":"t"}],"reasoning":"r","content":"a","role":"assistant"})",
       R"({"role":"assistant","content":"a","reasoning":"r","textSegments":[{"text":"t",)"
       R"("requestId":3,"purpose":"final_candidate"}],"timeline":[{"k":1}],"toolCalls":[)"
       R"({"id":"c","name":"bash","arguments":"{}","output":"o","success":true,"durationMs":5,)"
       R"("pendingApproval":true,"outputIsSummary":true}],"startedAt":8,"completedAt":9,)"
       R"("tokenUsage":{"t":1},"llmRequests":[{"r":1}],"warnings":["w"],"phase":"p",)"
       R"("toolBatches":[{}],"contextStats":{"s":1},"notices":["n"],"status":"cancelled",)"
       R"("completion":{"c":1},"activities":[1],"turnError":"e"})",
       ""},
      {"tool call flags default to false",
       R"({"role":"assistant","content":"","reasoning":"","toolCalls":[)"
       R"({"id":"c","name":"n","arguments":""}]})",
       R"({"role":"assistant","content":"","reasoning":"","toolCalls":[{"id":"c","name":"n",)"
       R"("arguments":"","pendingApproval":false,"outputIsSummary":false}],"status":"completed"})",
       ""},
      {"a call of an MCP tool keeps its server's and tool's names",
       R"({"role":"assistant","content":"","reasoning":"","toolCalls":[)"
       R"({"mcpTool":"info","mcpServer":"我的 服务","id":"c","name":"mcp__-----__info__80f2",)"
       R"("arguments":""}]})",
       R"({"role":"assistant","content":"","reasoning":"","toolCalls":[{"id":"c",)"
       R"("name":"mcp__-----__info__80f2","arguments":"","pendingApproval":false,)"
       R"("outputIsSummary":false,"mcpServer":"我的 服务","mcpTool":"info"}],"status":"completed"})",
       ""},
      {"error without time and category", R"({"message":"boom","role":"error","x":1})",
       R"({"role":"error","message":"boom"})", ""},
      {"error with both", R"({"role":"error","message":"m","createdAt":1,"category":"auth"})",
       R"({"role":"error","message":"m","createdAt":1,"category":"auth"})", ""},
      {"assistant without toolCalls", R"({"role":"assistant","content":"","reasoning":""})", "",
       "missing field `toolCalls`"},
      {"assistant without reasoning", R"({"role":"assistant","content":"","toolCalls":[]})", "",
       "missing field `reasoning`"},
      {"purpose as a number",
       R"({"role":"assistant","content":"","reasoning":"","toolCalls":[],)"
       R"("textSegments":[{"text":"t","purpose":1}]})",
       "", "textSegments[0].purpose"},
      {"purpose of another name",
       R"({"role":"assistant","content":"","reasoning":"","toolCalls":[],)"
       R"("textSegments":[{"text":"t","purpose":"final"}]})",
       "", "unknown variant `final`"},
      {"capitalised role", R"({"role":"User","content":"x"})", "",
       "unknown variant `User` at $[0].role, expected one of `user`, `assistant`, `error`"},
      {"no role", R"({"content":"x"})", "", "missing field `role` at $[0]"},
      {"null list", R"({"role":"user","content":"x","images":null})", "", "$[0].images"},
      {"repeated key", R"({"role":"user","content":"x","content":"y"})", "",
       "duplicate field `content`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RoundTrip result = round_trip(c.text);
    // An empty expected text marks a case that must fail, so such a case needs a part of the error
    // as well. With an empty part the search would match any message.
    if (c.written.empty()) {
      EXPECT_FALSE(result.read);
      // Only a part is compared, which leaves the rest of the wording free. Cases that care about
      // the place include the path, such as $[0].role.
      EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    } else {
      EXPECT_TRUE(result.read) << result.error;
      EXPECT_EQ(result.written, c.written);
    }
  }
}

// One bad element rejects the whole list, so the good first message is not returned alone. The
// path $[1] counts from zero and points to the error record without its message.
TEST(DisplayRecordsTest, AListFailsWhenOneElementFails) {
  auto read = display_messages_from_json(R"([{"role":"user","content":"a"},{"role":"error"}])");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("missing field `message` at $[1]"), std::string::npos);
}

// In the array form the position takes the place of the key: media type, then data for an image,
// and event type, data, then time for an event. Writing gives the object form in either case, so
// reading and writing back turns ["image/png","AA=="] into an object.
TEST(DisplayRecordsTest, ImagesAndEventRecordsAlsoReadTheirSequenceForm) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view written;  // empty: reading fails
  };
  // The two forms differ in strictness: an unknown key in an object is ignored, but a third array
  // element makes the reading fail.
  const Case images[] = {
      {"object with an extra key", R"({"data":"AA==","mediaType":"image/png","x":1})",
       R"({"mediaType":"image/png","data":"AA=="})"},
      {"two texts", R"(["image/png","AA=="])", R"({"mediaType":"image/png","data":"AA=="})"},
      {"three elements", R"(["image/png","AA==","x"])", ""},
      {"a number for the data", R"({"mediaType":"image/png","data":1})", ""},
  };
  for (const Case& c : images) {
    SCOPED_TRACE(c.name);
    auto read = vintrel::json::decode<DisplayImage>(Json::parse(c.text), "$");
    // One comparison covers both directions: a case that should fail but is read, and one that
    // should be read but fails.
    EXPECT_EQ(read.has_value(), !c.written.empty());
    if (read) {
      EXPECT_EQ(vintrel::json::dump(to_json(*read)), c.written);
    }
  }
  // A null for data counts as a value and is written back, whereas a missing created_at is an
  // error. The contents of data pass through unchanged, with b still before a.
  const Case events[] = {
      {"object", R"({"created_at":5,"data":{"b":1,"a":2},"event_type":"agent-x"})",
       R"({"event_type":"agent-x","data":{"b":1,"a":2},"created_at":5})"},
      {"null data is data", R"({"event_type":"e","data":null,"created_at":0})",
       R"({"event_type":"e","data":null,"created_at":0})"},
      {"three elements", R"(["e",[1],7])", R"({"event_type":"e","data":[1],"created_at":7})"},
      {"two elements", R"(["e",[1]])", ""},
      {"no created_at", R"({"event_type":"e","data":{}})", ""},
  };
  for (const Case& c : events) {
    SCOPED_TRACE(c.name);
    auto read = vintrel::json::decode<DisplayEventRecord>(Json::parse(c.text), "$");
    EXPECT_EQ(read.has_value(), !c.written.empty());
    if (read) {
      EXPECT_EQ(vintrel::json::dump(to_json(*read)), c.written);
    }
  }
  // The cases above only show that reading fails. These two checks fix the full messages, with the
  // path $ that was passed in.
  auto missing = vintrel::json::decode<DisplayEventRecord>(
      Json::parse(R"({"event_type":"e","data":{}})"), "$");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `created_at` at $");
  auto long_image = vintrel::json::decode<DisplayImage>(Json::parse(R"(["a","b","c"])"), "$");
  ASSERT_FALSE(long_image);
  // The message gives the length found and the length needed, here 3 against the two fields of an
  // image.
  EXPECT_EQ(long_image.error().message, "invalid length 3 at $: expected 2 elements");
}

}  // namespace
}  // namespace kelvane::session_store
