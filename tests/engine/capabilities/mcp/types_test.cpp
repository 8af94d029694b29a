// The MCP records as a server sends them: responses, errors, notifications, repeated keys, the
// results of the three methods and every kind of content block.
#include "engine/capabilities/mcp/types.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"

namespace vintrel::mcp {
namespace {

using json::Json;

// Each line goes through read_response_text, which must either give a complete response or fail;
// the id decides which of the two a row expects.
TEST(McpResponse, ReadsIdsResultsErrorsAndRefusesTheRest) {
  struct Case {
    std::string_view name;
    std::string_view line;
    std::optional<std::uint64_t> id;  // none: the line must fail
    std::string_view fails_with = "";
    bool has_result = false;
    // Left out, this means the response must carry no error object.
    std::optional<std::int32_t> error_code{};
  };
  // The numbers sit on type limits: 18446744073709551615 is 2^64 - 1, the largest id that fits,
  // and 4294967296 is 2^32, too large for the 32-bit error code. A null result reads as no result,
  // while a null id is refused. Repeated keys are refused at any depth, even inside a result whose
  // content is not otherwise interpreted, and so is a second value on the same line.
  const Case cases[] = {
      {"empty result", R"({"jsonrpc":"2.0","id":7,"result":{}})", 7, "", true},
      {"null result is none", R"({"jsonrpc":"2.0","id":7,"result":null})", 7},
      {"largest id", R"({"jsonrpc":"2.0","id":18446744073709551615,"result":1})",
       18446744073709551615ULL, "", true},
      {"error drops data",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found","data":{"x":1}}})",
       3, "", false, -32601},
      {"server request reads without result or error",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 1},
      {"white space around", " \t{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":[]}\r\n ", 2, "", true},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})",
       std::nullopt, "missing field `id`"},
      {"string id", R"({"jsonrpc":"2.0","id":"7","result":{}})", std::nullopt, "id"},
      {"negative id", R"({"jsonrpc":"2.0","id":-1,"result":{}})", std::nullopt, "id"},
      {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"result":{}})", std::nullopt, "id"},
      {"null id", R"({"jsonrpc":"2.0","id":null,"result":{}})", std::nullopt, "id"},
      {"missing jsonrpc", R"({"id":1,"result":{}})", std::nullopt, "missing field `jsonrpc`"},
      {"repeated id", R"({"jsonrpc":"2.0","id":1,"id":2,"result":{}})", std::nullopt,
       "duplicate field `id`"},
      {"repeated key deep in the result",
       R"({"jsonrpc":"2.0","id":1,"result":{"a":{"b":1,"b":2}}})", std::nullopt,
       "duplicate field `b`"},
      {"error without message", R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", std::nullopt,
       "missing field `message`"},
      {"error code beyond 32 bits",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":4294967296,"message":"x"}})", std::nullopt,
       "code"},
      {"second value on the line",
       R"({"jsonrpc":"2.0","id":1,"result":{}} {"jsonrpc":"2.0","id":2})", std::nullopt, ""},
      {"not an object", "[1,2]", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_response_text(c.line);
    if (!c.id) {
      ASSERT_FALSE(read.has_value());
      // Only a part of the message is compared, so wording around the field name may change
      // without breaking the row.
      EXPECT_NE(read.error().message().find(c.fails_with), std::string::npos)
          << read.error().message();
      // A failed read holds no response, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->id, *c.id);
    // Checks presence alone; the content of the result is not compared here.
    EXPECT_EQ(read->result.has_value(), c.has_result);
    // Must stop the test on a mismatch, because the error is dereferenced below.
    ASSERT_EQ(read->error.has_value(), c.error_code.has_value());
    if (c.error_code) {
      EXPECT_EQ(read->error->code, *c.error_code);
      // The text can be fixed here because a single row expects an error code. A second such row
      // with another message would need its own field in Case.
      EXPECT_EQ(read->error->message, "Method not found");
    }
  }
}

// The handshake result is read from parsed JSON, not from a whole response line. Version,
// capabilities and server info are required.
TEST(McpInitializeResult, ReadsWhatTheHandshakeNeeds) {
  auto read = read_initialize_result(Json::parse(
      R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":true},"logging":{}},
          "serverInfo":{"name":"everything","version":"1.0"},"instructions":"use it"})"));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->protocol_version, "2024-11-05");
  // The tools capability is reduced to a yes or no: an object, here {"listChanged":true}, means
  // yes. A bare true in its place is refused, as the last failure row shows.
  EXPECT_TRUE(read->capabilities.tools);
  EXPECT_EQ(read->server_info, (ServerInfo{"everything", "1.0"}));
  EXPECT_EQ(read->instructions, "use it");

  struct Case {
    std::string_view name;
    std::string_view result;
    std::string_view fails_with;
  };
  // Each row lacks or spoils one thing and keeps the others valid, so the field named in the
  // message must be the one at fault.
  const Case failures[] = {
      {"server without version",
       R"({"protocolVersion":"x","capabilities":{},"serverInfo":{"name":"a"}})",
       "missing field `version`"},
      {"no server info", R"({"protocolVersion":"x","capabilities":{}})",
       "missing field `serverInfo`"},
      {"no capabilities", R"({"protocolVersion":"x","serverInfo":{"name":"a","version":"1"}})",
       "missing field `capabilities`"},
      {"tools capability not an object",
       R"({"protocolVersion":"x","capabilities":{"tools":true},"serverInfo":{"name":"a","version":"1"}})",
       "tools"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    auto failed = read_initialize_result(Json::parse(c.result));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message().find(c.fails_with), std::string::npos)
        << failed.error().message();
  }
}

// Only the name is required of a tool. The extra nextCursor does not disturb the reading of the
// list.
TEST(McpListTools, DefaultsAndReadOnlyHints) {
  auto read = read_list_tools_result(Json::parse(R"({"tools":[
      {"name":"bare"},
      {"name":"ro","description":"d","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}},
      {"name":"ro-destructive","annotations":{"readOnlyHint":true,"destructiveHint":true}},
      {"name":"unknown-hints","annotations":{"readOnlyHint":null}}
    ],"nextCursor":"page-2"})"));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The checks below index up to 3, so a wrong count has to end the test here.
  ASSERT_EQ(read->tools.size(), 4u);
  EXPECT_EQ(read->tools[0].description, "");
  // A tool without a schema still has something to dereference: a JSON null behind input_schema,
  // not an empty pointer.
  EXPECT_TRUE(read->tools[0].input_schema->is_null());
  EXPECT_FALSE(read->tools[0].annotations.has_value());
  EXPECT_FALSE(read->tools[0].read_only());
  EXPECT_EQ(*read->tools[1].input_schema, Json::parse(R"({"type":"object"})"));
  EXPECT_TRUE(read->tools[1].read_only());
  // A destructive hint outweighs the read-only one, so a tool that claims both is not treated as
  // read-only.
  EXPECT_FALSE(read->tools[2].read_only());
  // A null hint is accepted and counts as no claim, so the tool stays out of the read-only group.
  EXPECT_FALSE(read->tools[3].read_only());

  struct Case {
    std::string_view name;
    std::string_view result;
    std::string_view fails_with;
  };
  // Leaving out the description is fine, as "bare" shows, but an explicit null is an error. One
  // tool without a name loses the whole list, including the valid tool before it.
  const Case failures[] = {
      {"null description", R"({"tools":[{"name":"a","description":null}]})", "description"},
      {"one bad tool fails the list", R"({"tools":[{"name":"a"},{"description":"no name"}]})",
       "missing field `name`"},
      {"no tools", R"({})", "missing field `tools`"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    auto failed = read_list_tools_result(Json::parse(c.result));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message().find(c.fails_with), std::string::npos)
        << failed.error().message();
  }
}

// A result is read whole or not at all: in the audio row the good text block before the unknown
// type is not returned either.
TEST(McpCallToolResult, ReadsEveryContentTypeAndFailsWhole) {
  struct Case {
    std::string_view name;
    std::string_view result;
    std::optional<CallToolResult> expected;  // none: fails
    std::string_view fails_with = "";
  };
  // Wraps a string as a text block, so the expected results can be compared with the read ones as
  // whole values.
  const auto text = [](std::string t) {
    return ContentBlock{ContentBlock::Text{std::move(t)}};
  };
  // Some fields go by two names, isError or is_error and mimeType or mime_type. Both spellings
  // fill one field, so giving both is a duplicate, reported under the name mimeType. The order of
  // keys in a block does not matter: the type may follow the fields it governs. A resource may
  // hold text, a blob or neither media type nor blob, and what is absent stays std::nullopt.
  const Case cases[] = {
      {"one text block", R"({"content":[{"type":"text","text":"hi"}]})",
       CallToolResult{{text("hi")}, false}},
      {"error flag", R"({"content":[{"type":"text","text":"no"}],"isError":true})",
       CallToolResult{{text("no")}, true}},
      {"error flag under its other name", R"({"content":[],"is_error":true})",
       CallToolResult{{}, true}},
      {"tag after the fields", R"({"content":[{"text":"late tag","type":"text"}]})",
       CallToolResult{{text("late tag")}, false}},
      {"image", R"({"content":[{"type":"image","data":"AAAA","mimeType":"image/png"}]})",
       CallToolResult{{ContentBlock{ContentBlock::Image{"AAAA", "image/png"}}}, false}},
      {"resource with text only", R"({"content":[{"type":"resource","resource":{"text":"body"}}]})",
       CallToolResult{
           {ContentBlock{ContentBlock::Resource{{"", "body", std::nullopt, std::nullopt}}}},
           false}},
      {"resource in full",
       R"({"content":[{"type":"resource","resource":{"uri":"file:///a","blob":"QQ==","mimeType":"text/plain"}}]})",
       CallToolResult{{ContentBlock{ContentBlock::Resource{
                          {"file:///a", std::nullopt, "QQ==", "text/plain"}}}},
                      false}},
      {"audio fails the whole result",
       R"({"content":[{"type":"text","text":"ok"},{"type":"audio","data":"x"}]})", std::nullopt,
       "unknown variant `audio`, expected one of `text`, `image`, `resource`"},
      {"block without type", R"({"content":[{"text":"x"}]})", std::nullopt, "missing field `type`"},
      {"image without media type", R"({"content":[{"type":"image","data":"AAAA"}]})", std::nullopt,
       "missing field `mimeType`"},
      {"both names of the media type",
       R"({"content":[{"type":"image","data":"A","mimeType":"a","mime_type":"b"}]})", std::nullopt,
       "duplicate field `mimeType`"},
      {"null error flag", R"({"content":[],"isError":null})", std::nullopt, "isError"},
      {"repeated text key", R"({"content":[{"type":"text","text":"a","text":"b"}]})", std::nullopt,
       "duplicate field `text`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Through the whole message, as the transports read it, so repeated keys meet the reader.
    const std::string line = R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(c.result) + "}";
    // Repeated keys are refused at this step, before the result is read as a tool result, so those
    // rows fail with the error of the response.
    auto response = read_response_text(line);
    // Both steps end in one Result type, so a failure of either is checked the same way below. The
    // first star opens the optional, the second the JSON value it holds; this needs a result that
    // is not null, which each row supplies.
    auto read = response ? read_call_tool_result(**response->result)
                         : Result<CallToolResult, McpError>(Err(response.error()));
    if (!c.expected) {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().message().find(c.fails_with), std::string::npos)
          << read.error().message();
      // Without a value there is nothing to compare with an expected result.
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // Compares the blocks, their order and the error flag in one step, so an extra or missing
    // block fails too.
    EXPECT_EQ(*read, *c.expected);
  }
}

TEST(McpInitializeParams, WrittenInByteOrderWithoutSpaces) {
  // The text is compared exactly, so key order, spacing and both version strings are fixed. In
  // byte order "capabilities" comes before "clientInfo", since "a" sorts before "l", and
  // "protocolVersion" is last. A change of the client or protocol version has to be made here as
  // well.
  EXPECT_EQ(json::dump(initialize_params()),
            R"({"capabilities":{},"clientInfo":{"name":"vintrel","version":"5.2.3"},)"
            R"("protocolVersion":"2025-11-25"})");
}

// A status built without arguments must already be a valid state, Disconnected, before any
// connection is tried.
TEST(McpServerStatus, StartsDisconnectedAndNamesEveryState) {
  EXPECT_EQ(ServerStatus{}.state, ServerStatus::State::Disconnected);
  // The state names are compared as exact lowercase words, so renaming one breaks this test.
  EXPECT_EQ(server_status_text(ServerStatus::State::Connecting), "connecting");
  EXPECT_EQ(server_status_text(ServerStatus::State::Connected), "connected");
  EXPECT_EQ(server_status_text(ServerStatus::State::Blocked), "blocked");
  EXPECT_EQ(server_status_text(ServerStatus::State::Failed), "failed");
  EXPECT_EQ(server_status_text(ServerStatus::State::Disconnected), "disconnected");
}

}  // namespace
}  // namespace vintrel::mcp
