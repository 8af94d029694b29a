/*
 * Carries the bot commands through the dispatcher and turns the statuses reported by the run loops
 * into something a test can wait for. SetUp registers the handlers, and the helpers call them
 * through ok(). Statuses enter a queue through record(), and wait_for() consumes it, so successive
 * waits see successive statuses. replies() waits on the same queue and therefore uses up statuses
 * that a test might want later.
 */
#include "tests/app/lib/commands/bots/connected_bots_fixture.h"

#include <optional>
#include <utility>

#include "app/bot/config/bot_store.h"
#include "app/lib/commands/bot_binding/bot_binding_commands.h"
#include "app/lib/commands/bots/bot_commands.h"
#include "tests/support/real_time_limit.h"

namespace kelvane::bot::testing {

void RecordedStatuses::record(const ConnStatus& status) {
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(status);
  }
  changed_.notify_all();
}

bool RecordedStatuses::wait_for(ConnStatus::Kind kind) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kelvane::testing::kRealTimeLimit, [&] {
    // Runs with the lock held. From a queue of X, Connected, Connected, a wait for Connected drops
    // the first two and leaves the last for the next wait.
    while (!seen_.empty()) {
      const bool found = seen_.front().kind == kind;
      seen_.pop_front();
      if (found) return true;
    }
    return false;
  });
}

ConnectedBotsTest::ConnectedBotsTest() = default;

ConnectedBotsTest::~ConnectedBotsTest() = default;

void ConnectedBotsTest::SetUp() {
  // A fatal failure inside a helper ends only that helper; the wrapper makes it end SetUp too.
  ASSERT_NO_FATAL_FAILURE(require_telegram_emulator());
  ASSERT_TRUE(emulator_.ready()) << "the emulator did not start";
  bot_commands::register_bot_commands(handlers_, [this] { return host_; });
  bot_binding_commands::register_bot_binding_commands(handlers_, binding_);
}

void ConnectedBotsTest::TearDown() {
  binding_->join_waits();
}

Json ConnectedBotsTest::ok(std::string_view command, Json args) {
  return ipc::testing::value_of(context_, runtime_, command, std::move(args));
}

Json ConnectedBotsTest::listed(std::string_view channel, const std::string& id) {
  for (const Json& view : ok(std::string(channel) + "_bots_list")) {
    if (view["id"] == id) return view;
  }
  // Becomes a Json null, which delete_bot() compares with nullptr to prove the bot is no longer
  // listed.
  return nullptr;
}

std::string ConnectedBotsTest::create(Channel channel, std::string_view sender) {
  const Json view = ok(std::string(channel_spec(channel).word) + "_bot_create");
  std::optional<BotRecord> bot = store::get(channel, view["id"].get<std::string>());
  EXPECT_TRUE(bot);
  if (!bot) return {};
  // Changes only the local copy; the upsert below stores it.
  allow_sender(*bot, sender);
  EXPECT_TRUE(store::upsert(channel, *bot));
  return bot->id;
}

void ConnectedBotsTest::delete_bot(Channel channel, const std::string& id) {
  const std::string word(channel_spec(channel).word);
  EXPECT_EQ(ok(word + "_bot_delete", Json{{"id", id}}), nullptr);
  EXPECT_FALSE(host_->channel(channel).is_running(id));
  EXPECT_EQ(listed(word, id), nullptr);
  EXPECT_FALSE(store::get(channel, id));
}

std::vector<std::string> ConnectedBotsTest::replies(std::int64_t chat) {
  for (;;) {
    // Looked up before waiting, so messages that are already there cost no status.
    std::vector<std::string> texts = emulator_.bot_messages(chat);
    if (!texts.empty()) return texts;
    if (!statuses_.wait_for(ConnStatus::Kind::Connected)) return {};
  }
}

Json ConnectedBotsTest::credentials(Channel channel) const {
  const ChannelSpec& spec = channel_spec(channel);
  return Json{{std::string(spec.id_key), "bot-key"},
              {std::string(spec.secret_key), "s3cret"},
              {"workspace_scope", "specified"},
              {"working_dirs", Json::array({project().string()})}};
}

}  // namespace kelvane::bot::testing
