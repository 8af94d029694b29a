// Run preparation as the desktop host gives it: the account and hosted-service stand-ins, the
// stored sessions, this installation's device id, the signing switch of debug.json, local time,
// the hosted service's HTTP client and the real clock.
//
//   auto prep = HostRunPrep::create(auth, sorbel, sessions);
//   if (!prep) return Err(prep.error());
//   auto request = resolve_agent_request(**prep, id, folder, messages, images, cancel);
#pragma once

#include <memory>
#include <string>

#include "app/auth/auth_service.h"
#include "app/kernel_host/app_telemetry/app_events.h"
#include "app/kernel_host/driver/agent_request.h"
#include "app/sorbel/sorbel_service.h"
#include "engine/capabilities/http/http_client.h"

namespace kelvane::sessions {
class SessionService;
}  // namespace kelvane::sessions

namespace kelvane::gui {

class HostRunPrep final : public kernel_host::run_prep::RunPrepServices {
 public:
  // Fails only when no HTTP client can be built (the TLS set-up of the system is broken).
  [[nodiscard]] static vintrel::Result<std::unique_ptr<HostRunPrep>, std::string>
  create(std::shared_ptr<auth::AuthService> auth, std::shared_ptr<sorbel::SorbelService> sorbel,
         std::shared_ptr<const sessions::SessionService> sessions, std::string device_id);

  auth::AuthService& auth() override { return *auth_; }
  sorbel::SorbelService& sorbel() override { return *sorbel_; }
  vintrel::Result<session_store::SessionMeta, std::string>
  load_session(std::string_view working_dir, std::string_view session_id) override;
  std::string device_id() override { return device_id_; }
  // debug.json's "sign_enabled": on unless the file says false.
  bool sign_enabled() override;
  std::chrono::local_seconds local_now() override;
  void record_vision_caption(std::string_view session_id, std::size_t image_count,
                             std::size_t caption_chars,
                             const std::optional<std::string>& user_id) override {
    app_telemetry::record_vision_caption(session_id, image_count, caption_chars, user_id);
  }
  const vintrel::http::HttpClient& http_client() override { return *client_; }
  const vintrel::Clock& clock() override { return vintrel::Clock::real(); }

 private:
  HostRunPrep(std::shared_ptr<auth::AuthService> auth,
              std::shared_ptr<sorbel::SorbelService> sorbel,
              std::shared_ptr<const sessions::SessionService> sessions, std::string device_id,
              vintrel::http::SharedHttpClient client)
      : auth_(std::move(auth)), sorbel_(std::move(sorbel)), sessions_(std::move(sessions)),
        device_id_(std::move(device_id)), client_(std::move(client)) {}

  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<sorbel::SorbelService> sorbel_;
  std::shared_ptr<const sessions::SessionService> sessions_;
  std::string device_id_;
  vintrel::http::SharedHttpClient client_;
};

}  // namespace kelvane::gui
