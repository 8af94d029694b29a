// A bot of `channel` stored in its bots file (in the case's HOME) with `sender` on its
// allow-list; its id.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/bot/config/bot_record.h"
#include "app/bot/config/bot_store.h"

namespace kelvane::bot::testing {

inline std::string store_allowed_bot(Channel channel, std::string_view sender) {
  BotRecord bot = new_default(channel);
  allow_sender(bot, sender);
  EXPECT_TRUE(store::upsert(channel, bot));
  return bot.id;
}

}  // namespace kelvane::bot::testing
