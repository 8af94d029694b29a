// The environment variables that carry the product's own secrets, and their removal from the
// environment of a child process.
//
// The product reads its bot tokens, its telemetry signing key and its search API key from the
// environment it was started with. A child inherits that environment, so a shell command the
// agent runs could print or send them anywhere. Every child that is not the one meant to receive
// a secret gets its environment through `strip_secret_env` first; a caller that does mean to hand
// one on sets it explicitly afterwards.
//
//   Command command("bash");
//   secret_env::strip_secret_env(command);  // command.remove_env for each name below
//
// Account tokens never live in the environment (the account service keeps them in its store), so
// they need no entry here.
#pragma once

#include <array>
#include <string_view>

#include "engine/capabilities/process_utils.h"

namespace vintrel::capabilities::secret_env {

// The variables removed from a child's environment.
inline constexpr std::array<std::string_view, 9> kSecretVariables = {
    "DISCORD_BOT_TOKEN",           // chat-bot bridges
    "TELEGRAM_BOT_TOKEN",          //
    "QQ_BOT_APP_SECRET",           //
    "DINGTALK_APP_SECRET",         //
    "FEISHU_BOT_APP_SECRET",       //
    "WECOM_BOT_SECRET",            //
    "KELVANE_TELEMETRY_SIGN_KEY",  // telemetry request signing
    "EXA_API_KEY",                 // web search
    "VINTREL_ASKPASS_TOKEN",       // the shell tools' password-prompt channel
};

// Removes every variable of `kSecretVariables` from `command`'s environment; its other variables
// are untouched.
template <process_utils::EnvironmentEditable C>
void strip_secret_env(C& command) {
  for (std::string_view name : kSecretVariables) command.remove_env(name);
}

}  // namespace vintrel::capabilities::secret_env
