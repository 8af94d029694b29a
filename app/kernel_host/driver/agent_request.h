// Run preparation as a whole: `resolve_agent_request` turns what an agent command received
// (session, working folder, messages, images) into the `AgentRequest` the session is started
// with: the model and provider of the run, the hosted slot's key, endpoint and signing key, what
// is known of the model, and copies of the stored session's settings.
//
// A session bound to one of the user's own providers gets that provider's input and nothing of
// the hosted service. A hosted run resolves its slot, renews the free slot's signing key when it
// is missing or due (under the account's refresh lock), learns the model's window and image
// support, and has its images described when the model cannot read them.
//
//   HostRunPrep services(app_state);
//   auto request = resolve_agent_request(services, session_id, working_dir, messages, images,
//                                        cancel);
//   if (!request) return Err(request.error());   // the command's error; no run starts
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/auth_service.h"
#include "app/chat_message/chat_message.h"
#include "app/providers/provider_build.h"
#include "app/session_settings/session_settings.h"
#include "app/session_store/session_meta.h"
#include "app/sorbel/slots.h"
#include "app/sorbel/sorbel_service.h"
#include "engine/capabilities/http/http_client.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/result.h"

namespace kelvane::kernel_host::run_prep {

// The model of a session that names none, when the hosted service offers no default either.
inline constexpr std::string_view kFallbackModel = "deepseek-v3.2";
inline constexpr vintrel::i18n::UiText kBindKeyFirst{vintrel::i18n::TextKey::BindKeyFirst};
inline constexpr vintrel::i18n::UiText kNoVisionHelper{vintrel::i18n::TextKey::NoVisionHelper};

struct AgentRequest {
  // Present exactly when the images were described: the description's length in characters.
  std::optional<std::size_t> description_chars{};
  std::string session_id;
  std::string working_dir;
  std::vector<chat_message::ChatMessage> messages;
  std::string model;
  std::string api_key;   // the hosted slot's; empty for a user provider
  std::string base_url;  // the hosted slot's chat base; empty for a user provider
  std::vector<vintrel::kernel::ImageContent> images;
  std::optional<provider::ByokProviderInput> user_provider{};
  std::optional<sorbel::SorbelSignKey> sign_key{};
  std::optional<std::string> user_id{};
  std::optional<std::string> tier_label{};  // "free", "pro" or "team"
  std::optional<std::string> reasoning_effort{};
  std::optional<std::string> expert{};
  std::optional<std::string> anchor_capability_id{};
  std::optional<std::string> project_id{};
  std::optional<std::string> group_dir{};
  std::optional<std::uint32_t> context_window{};
  bool project_session = false;
  sorbel::VisionSupport vision_support = sorbel::VisionSupport::Unknown;
  session_settings::PermissionMode permission_mode = session_settings::PermissionMode::AcceptEdits;
  std::uint8_t slot_kind = sorbel::kNoTier;
};

// What run preparation reaches through the application state.
class RunPrepServices {
 public:
  virtual ~RunPrepServices() = default;
  [[nodiscard]] virtual auth::AuthService& auth() = 0;
  [[nodiscard]] virtual sorbel::SorbelService& sorbel() = 0;
  // The stored session's list view; an error counts as a session that is not stored.
  [[nodiscard]] virtual vintrel::Result<session_store::SessionMeta, std::string>
  load_session(std::string_view working_dir, std::string_view session_id) = 0;
  // This installation's stable device id.
  [[nodiscard]] virtual std::string device_id() = 0;
  // debug.json's `sign_enabled` (on unless switched off).
  [[nodiscard]] virtual bool sign_enabled() = 0;
  // The local wall-clock time without zone, the form signing keys expire in.
  [[nodiscard]] virtual std::chrono::local_seconds local_now() = 0;
  // The application event "chat_vision_caption". Never fails its caller.
  virtual void record_vision_caption(std::string_view session_id, std::size_t image_count,
                                     std::size_t caption_chars,
                                     const std::optional<std::string>& user_id) = 0;
  // The hosted service's HTTP client (description requests).
  [[nodiscard]] virtual const vintrel::http::HttpClient& http_client() = 0;
  [[nodiscard]] virtual const vintrel::Clock& clock() = 0;
};

[[nodiscard]] vintrel::Result<AgentRequest, std::string>
resolve_agent_request(RunPrepServices& services, std::string session_id, std::string working_dir,
                      std::vector<chat_message::ChatMessage> messages,
                      std::optional<std::vector<vintrel::kernel::ImageContent>> images,
                      const vintrel::CancellationToken& cancel);

// The signing material of a hosted run: the request's sign key with the device id; none when the
// run carries no key (user provider, no key issued, signing switched off).
[[nodiscard]] std::optional<provider::SigningMaterial> signing_material(const AgentRequest& request,
                                                                        std::string_view device_id);

}  // namespace kelvane::kernel_host::run_prep
