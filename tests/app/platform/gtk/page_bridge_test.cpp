/*
 * Covers the texts exchanged between the page and the program, with no web view running. Towards
 * the page these are the bridge script, event scripts and answers; from the page, the command is
 * read from the URL and the arguments from the body. The cases call the conversion functions
 * directly and compare their results.
 */
#include "app/platform/gtk/page_bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/context/app_config.h"

namespace kelvane::platform::gtk {
namespace {

using vintrel::json::Json;

TEST(PageBridgeTest, TheBridgeCarriesTheKeyAndChecksTheTopFrameAndOrigin) {
  const std::string key(64, 'a');
  const std::string script = bridge_script(key, context::kAppOrigin);
  EXPECT_NE(script.find("var key = \"" + key + "\";"), std::string::npos);
  EXPECT_NE(script.find("var origin = \"kelvane-app://localhost\";"), std::string::npos);
  EXPECT_NE(script.find("window.top !== window"), std::string::npos);
  EXPECT_NE(script.find("headers[\"x-kelvane-invoke-key\"] = key;"), std::string::npos)
      << "the key is set after the caller's own headers, so no caller can replace it";
  EXPECT_EQ(script.find('@'), std::string::npos) << "every placeholder is filled";
}

TEST(PageBridgeTest, AnEventIsOneCallOfTheBridgeWithJsonTexts) {
  // The path holds quotes and a closing script tag. The quotes must be escaped so that the payload
  // stays one JSON value inside the call, while the tag passes through unchanged.
  EXPECT_EQ(event_script("open-workspace", Json{{"path", "/w/\"x\"</script>"}}),
            "window.__KELVANE__ && window.__KELVANE__.__deliver(\"open-workspace\", "
            "{\"path\":\"/w/\\\"x\\\"</script>\"});");
}

TEST(PageBridgeTest, TheCommandIsTheDecodedPathOfTheIpcUrl) {
  struct Case {
    std::string_view name;
    std::string_view url;
    std::optional<std::string> command;
  };
  // The path is percent-decoded, so %3A becomes a colon and %7C a bar. A wrong scheme, a wrong
  // host or an empty path gives no command at all.
  const Case cases[] = {
      {"plain", "ipc://localhost/session_list", "session_list"},
      {"plugin command", "ipc://localhost/plugin%3Aopener%7Copen_url", "plugin:opener|open_url"},
      {"query and fragment cut", "ipc://localhost/app_data_path?x=1#y", "app_data_path"},
      {"no command", "ipc://localhost/", std::nullopt},
      {"another host", "ipc://evil/session_list", std::nullopt},
      {"another scheme", "kelvane-app://localhost/session_list", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ipc_command(c.url), c.command);
  }
}

TEST(PageBridgeTest, JsonBodiesAreParsedStrictlyAndOtherBodiesStayBytes) {
  auto args = ipc_payload("application/json", R"({"workingDir":"/w"})");
  ASSERT_TRUE(args);
  EXPECT_EQ(std::get<Json>(*args), (Json{{"workingDir", "/w"}}));

  // No content type and no body stand for a call without arguments, which yields an empty object
  // and not an error.
  auto empty = ipc_payload(std::nullopt, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<Json>(*empty), Json::object());

  // The type is recognised whatever its case and despite the charset parameter, so this body is
  // parsed as JSON and then refused for its repeated key.
  auto twice = ipc_payload("Application/JSON; charset=utf-8", R"({"a":1,"a":2})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("invalid JSON body: ")) << twice.error();

  // The length is given because the bytes include a zero, at which a plain C string would end
  // after four.
  const std::string bytes("\x89PNG\0\x01", 6);
  auto raw = ipc_payload("application/octet-stream", bytes);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::get<ipc::RawBody>(*raw).bytes, bytes);
}

TEST(PageBridgeTest, AnswersAreJsonWithTheirStatus) {
  EXPECT_EQ(ipc_answer({true, Json("/home/a")}).status, kAnswerOk);
  // A string answer keeps its JSON quotes in the body, so the page can parse every answer the same
  // way.
  EXPECT_EQ(ipc_answer({true, Json("/home/a")}).body, "\"/home/a\"");
  EXPECT_EQ(ipc_answer({false, Json("Command x not found")}).status, kAnswerError);
  EXPECT_EQ(ipc_answer({false, Json("Command x not found")}).body, "\"Command x not found\"");
}

}  // namespace
}  // namespace kelvane::platform::gtk
