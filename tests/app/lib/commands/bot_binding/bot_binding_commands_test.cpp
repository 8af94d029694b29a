// The WeChat binding commands through the real dispatcher, with front-end JSON, in the case's own
// HOME. None of these cases reaches the network: the bots are missing or already bound, and a
// bound base URL off the service is refused before any connection.

#include "app/lib/commands/bot_binding/bot_binding_commands.h"

#include <gtest/gtest.h>

#include "app/bot/config/bot_record.h"
#include "app/bot/config/bot_store.h"
#include "engine/toolkit/json.h"
#include "tests/app/lib/commands/built_commands_fixture.h"

namespace kelvane::bot_binding_commands {
namespace {

using bot::Channel;
using vintrel::json::Json;

class BotBindingCommandsTest : public commands::testing::BuiltCommandsTest {};

TEST_F(BotBindingCommandsTest, AnswersForMissingAndBoundBots) {
  EXPECT_EQ(call("wechat_bot_start_login", Json{{"id", "nope"}}).value,
            Json({{"status", "error"}, {"error", "bot 不存在"}}));
  const ipc::Answer missing = call("wechat_bot_unbind", Json{{"id", "nope"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "bot 不存在");

  bot::BotRecord record = bot::new_default(Channel::WeChat);
  record.auth = bot::Auth{"tok", "https://evil.test"};
  ASSERT_TRUE(bot::store::upsert(Channel::WeChat, record));
  EXPECT_EQ(call("wechat_bot_start_login", Json{{"id", record.id}}).value,
            Json({{"status", "already_bound"}}));

  const ipc::Answer unbound = call("wechat_bot_unbind", Json{{"id", record.id}});
  ASSERT_TRUE(unbound.ok) << unbound.value;
  EXPECT_EQ(unbound.value["id"], record.id);
  EXPECT_EQ(unbound.value["bound"], false);
  EXPECT_EQ(unbound.value["running"], false);
  EXPECT_FALSE(bot::store::get(Channel::WeChat, record.id)->auth);
}

}  // namespace
}  // namespace kelvane::bot_binding_commands
