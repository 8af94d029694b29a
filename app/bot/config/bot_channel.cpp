#include "app/bot/config/bot_channel.h"

namespace kelvane::bot {
namespace {

constexpr std::array<ChannelSpec, 7> kSpecs{{
    {.channel = Channel::DingTalk,
     .word = "dingtalk",
     .file_name = "dingtalk_bots.json",
     .write_failure = "写 dingtalk bots 配置失败：{}",
     .id_key = "app_key",
     .secret_key = "app_secret",
     .secret_env_key = "app_secret_env",
     .default_env = "DINGTALK_APP_SECRET",
     .has_secret_key = "has_secret",
     .secret_from_env_key = "secret_from_env",
     .patch_name = "DingtalkBotPatch"},
    {.channel = Channel::Discord,
     .word = "discord",
     .file_name = "discord_bots.json",
     .write_failure = "写 discord bots 配置失败：{}",
     .id_key = "",
     .secret_key = "token",
     .secret_env_key = "token_env",
     .default_env = "DISCORD_BOT_TOKEN",
     .has_secret_key = "has_token",
     .secret_from_env_key = "token_from_env",
     .patch_name = "DiscordBotPatch"},
    {.channel = Channel::Feishu,
     .word = "feishu",
     .file_name = "feishu_bots.json",
     .write_failure = "写 feishu bots 配置失败：{}",
     .id_key = "app_id",
     .secret_key = "app_secret",
     .secret_env_key = "app_secret_env",
     .default_env = "FEISHU_BOT_APP_SECRET",
     .has_secret_key = "has_secret",
     .secret_from_env_key = "secret_from_env",
     .patch_name = "FeishuBotPatch",
     .has_domain = true},
    {.channel = Channel::Qq,
     .word = "qq",
     .file_name = "qq_bots.json",
     .write_failure = "写 qq bots 配置失败：{}",
     .id_key = "app_id",
     .secret_key = "app_secret",
     .secret_env_key = "app_secret_env",
     .default_env = "QQ_BOT_APP_SECRET",
     .has_secret_key = "has_secret",
     .secret_from_env_key = "secret_from_env",
     .patch_name = "QqBotPatch"},
    {.channel = Channel::Telegram,
     .word = "telegram",
     .file_name = "telegram_bots.json",
     .write_failure = "写 telegram bots 配置失败：{}",
     .id_key = "",
     .secret_key = "token",
     .secret_env_key = "token_env",
     .default_env = "TELEGRAM_BOT_TOKEN",
     .has_secret_key = "has_token",
     .secret_from_env_key = "token_from_env",
     .patch_name = "TelegramBotPatch"},
    {.channel = Channel::WeChat,
     .word = "wechat",
     .file_name = "wechat_bots.json",
     .write_failure = "写 bots 配置失败：{}",
     .id_key = "",
     .secret_key = "",
     .secret_env_key = "",
     .default_env = "",
     .has_secret_key = "",
     .secret_from_env_key = "",
     .patch_name = "BotPatch",
     .has_auth = true},
    {.channel = Channel::WeCom,
     .word = "wecom",
     .file_name = "wecom_bots.json",
     .write_failure = "写 wecom bots 配置失败：{}",
     .id_key = "bot_id",
     .secret_key = "secret",
     .secret_env_key = "secret_env",
     .default_env = "WECOM_BOT_SECRET",
     .has_secret_key = "has_secret",
     .secret_from_env_key = "secret_from_env",
     .patch_name = "WecomBotPatch"},
}};

}  // namespace

const ChannelSpec& channel_spec(Channel channel) {
  for (const ChannelSpec& spec : kSpecs) {
    if (spec.channel == channel) return spec;
  }
  return kSpecs.front();  // unreachable: every enumerator has its row
}

std::optional<Channel> channel_named(std::string_view word) {
  for (const ChannelSpec& spec : kSpecs) {
    if (spec.word == word) return spec.channel;
  }
  return std::nullopt;
}

}  // namespace kelvane::bot
