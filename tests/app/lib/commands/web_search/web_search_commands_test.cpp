// The search settings commands through the real dispatcher, with front-end JSON, in the case's
// own HOME.

#include "app/lib/commands/web_search/web_search_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/lib/commands/built_handlers.h"
#include "app/lib/ipc/handler_registry.h"
#include "engine/toolkit/json.h"
#include "tests/app/lib/commands/built_commands_fixture.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::web_search_commands {
namespace {

using vintrel::json::Json;

// Stores, reads back and clears the search key through the commands, and compares both their
// answers and the `config.toml` they leave behind. Answers carry a masked form, four dots and the
// last four characters, so this key appears as "••••ffee"; the full text is expected in the file
// alone.
constexpr std::string_view kKey = "exa-77c0ffee";

class WebSearchCommandsTest : public commands::testing::BuiltCommandsTest {
 protected:
  [[nodiscard]] std::filesystem::path config() const { return data_dir() / "config.toml"; }
};

TEST_F(WebSearchCommandsTest, SetGetAndClearTheKey) {
  const Json unset = {{"api_key_masked", nullptr}, {"configured", false}};
  const Json masked = {{"api_key_masked", "••••ffee"}, {"configured", true}};
  EXPECT_EQ(call("web_search_config_get", Json::object()).value, unset);

  const ipc::Answer saved = call("web_search_config_set", Json{{"apiKey", kKey}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, masked);
  EXPECT_EQ(call("web_search_config_get", Json::object()).value, masked);
  // A front end that sends back the masked text it was shown must not overwrite the key. The
  // answer would look the same either way, so the file is read next to prove that the full key is
  // still there.
  EXPECT_EQ(call("web_search_config_set", Json{{"apiKey", "••••ffee"}}).value, masked);
  EXPECT_EQ(kelvane::testing::read_file(config()), "[web_search]\napi_key = \"exa-77c0ffee\"\n");
  // The key is the user's secret: only the user may read the file that holds it.
  EXPECT_EQ(std::filesystem::status(config()).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  struct Case {
    std::string_view name;
    Json payload;
  };
  const Case cases[] = {{"null", Json{{"apiKey", nullptr}}}, {"absent", Json::object()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saves the key again in each pass, since the previous case cleared it and clearing an unset
    // key would prove nothing.
    ASSERT_TRUE(call("web_search_config_set", Json{{"apiKey", kKey}}).ok);
    const ipc::Answer cleared = call("web_search_config_set", c.payload);
    ASSERT_TRUE(cleared.ok) << cleared.value;
    EXPECT_EQ(cleared.value, unset);
  }
}

TEST_F(WebSearchCommandsTest, AConfigThatDoesNotParseIsReportedWithoutTheKey) {
  std::filesystem::create_directories(config().parent_path());
  // The table header is never closed, so the file is invalid TOML and the set command fails on
  // what is already there, before the new key matters.
  home_.write(".config/kelvane/config.toml", "[web_search\n");
  const ipc::Answer refused = call("web_search_config_set", Json{{"apiKey", kKey}});
  EXPECT_FALSE(refused.ok);
  ASSERT_TRUE(refused.value.is_string());
  const std::string text = refused.value.get<std::string>();
  EXPECT_TRUE(text.starts_with("Vintrel 配置文件解析失败：")) << text;
  // The request carried the key, so an error text that quoted its input would leak it.
  EXPECT_EQ(text.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace kelvane::web_search_commands
