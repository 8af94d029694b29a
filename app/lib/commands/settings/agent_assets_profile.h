// `agent_assets_generate_profile`: the usage profile of the user, written by a model from the
// snapshot of the last inventory scan. With someone signed in the hosted service writes it (the
// free model while its quota lasts, else the default model, through slot resolution); with no
// one signed in, the user's default own provider does. The answer names the model either way, so
// that the settings page can show who wrote the profile.
//
//   ProfileSources sources{auth, sorbel, quota_windows_of_plan(frame, clock), clock};
//   auto result = generate_agent_assets_profile(sources, stats_json, preference, cancel);
//   if (!result) return Err(result.error());   // the command's error text
//   return to_json(*result);                    // {"markdown", "model", "note"}
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_assets/profile_chat.h"
#include "app/lib/command_helpers/login_frame.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel {
class CancellationToken;
class Clock;
}  // namespace vintrel

namespace kelvane::auth {
class AuthService;
}
namespace kelvane::sorbel {
class SorbelService;
}

namespace kelvane::settings_commands {

struct AgentAssetsProfileResult {
  std::string markdown;
  std::string model;
  std::optional<std::string> note;
};

// {"markdown", "model", "note"}, the note null when there is none.
[[nodiscard]] vintrel::json::Json to_json(const AgentAssetsProfileResult& result);

// The free tier's quota windows of the signed-in account: none when they cannot be known (no
// token, no plan), the request's failure text when it failed.
using QuotaWindows =
    std::function<vintrel::Result<std::optional<std::vector<agent_assets::QuotaWindow>>,
                                  std::string>()>;

// The usage buckets of the signed-in account's coding-plan overview, fetched in the account
// request frame (an expired sign-in gets the frame's reaction). Nobody signed in, or an account
// without a plan: the windows are unknown, with no failure to log.
[[nodiscard]] QuotaWindows quota_windows_of_plan(gui::LoginFrame frame, const vintrel::Clock& clock);

struct ProfileSources {
  auth::AuthService& auth;
  sorbel::SorbelService& sorbel;
  QuotaWindows quota_windows;
  const vintrel::Clock& clock;  // the pauses between attempts, the profile's time in the cache
};

[[nodiscard]] vintrel::Result<AgentAssetsProfileResult, std::string>
generate_agent_assets_profile(const ProfileSources& sources, std::string_view stats_json,
                              const std::optional<std::string>& preference,
                              const vintrel::CancellationToken& cancel);

}  // namespace kelvane::settings_commands
