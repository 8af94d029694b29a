// The settings a bot's bridge works by (`BotRuntime`), built from the bot's stored record, and
// the workspaces a bot may offer its chats.
//
// clang-format off
//   BotRuntime runtime = runtime_from(bot, Channel::Feishu, workspace_service.get());
//   runtime.channel_label;   // "飞书", or "Lark" for a record whose domain is 1
// clang-format on
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bot/config/bot_record.h"
#include "app/bot/core/bridge.h"

namespace kelvane::sorbel {
class SorbelService;
}  // namespace kelvane::sorbel
namespace kelvane::workspace {
class WorkspaceService;
}  // namespace kelvane::workspace

namespace kelvane::bot {

using WorkspaceChoices = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kGeneralWorkspaceLabel = "普通任务";

// What a bot of scope "all" offers: the general workspace when its base folder is known, then
// the projects in sidebar order (display name, else name), without paths that begin with "~"
// and without repeats. Absent service or failures only shorten the list.
[[nodiscard]] WorkspaceChoices available_workspaces(const workspace::WorkspaceService* projects);

// The label of the choice whose path is `folder`; else the folder's last component; else the
// folder itself.
[[nodiscard]] std::string name_for_dir(std::string_view folder, const WorkspaceChoices& choices);

// The channel's name in the greeting: "QQ", "企业微信", "飞书" (or "Lark"), "微信", "Discord",
// "钉钉", "Telegram".
[[nodiscard]] std::string channel_label(const BotRecord& bot, Channel channel);

// Scope "specified": the record's folders with their labels, and only those; otherwise every
// available workspace. The default folder is the first of the record's folders, else the first
// choice, else empty.
[[nodiscard]] BotRuntime runtime_from(const BotRecord& bot, Channel channel,
                                      const workspace::WorkspaceService* projects);

// The models of the user's own providers a chat may switch to: the providers in their order
// (`providers::ordered_ids`), the disabled ones left out, each provider's models in stored order.
[[nodiscard]] std::vector<ModelChoice> own_provider_models();

// The model and provider of a new chat session: the default own provider's model when the
// default provider resolves; otherwise `kDefaultModel` without a provider.
[[nodiscard]] std::pair<std::string, std::optional<std::string>> own_default_choice();

// The hosted slots' models a chat may switch to: the slots free, pro (the first pro slot) and
// team in this order, each slot's enabled models less its disabled ones, keyed "sorbel/<slot>".
// None without the hosted service or where it keeps no slots.
[[nodiscard]] std::vector<ModelChoice> hosted_models(sorbel::SorbelService* hosted);

// Every model a chat may switch to: the hosted slots' models, then the own providers' models.
[[nodiscard]] std::vector<ModelChoice> available_models(sorbel::SorbelService* hosted);

// The model and provider of a new chat session: the default own provider's when it resolves;
// otherwise, with the hosted service, its default model (else `kDefaultModel`) keyed by the slot
// that serves it ("sorbel/free", "sorbel/pro", "sorbel/team"), or no key when none does; without
// it `kDefaultModel` and no key.
[[nodiscard]] std::pair<std::string, std::optional<std::string>>
default_choice(sorbel::SorbelService* hosted);

// Gives the bridges' services their model choices and new sessions' defaults from `hosted`
// (none: the hosted service is not there) and the user's own providers, read anew at each use.
void use_model_sources(BridgeServices& services, std::shared_ptr<sorbel::SorbelService> hosted);

}  // namespace kelvane::bot
