/*
 * Supplies run preparation with the desktop's own sources. Creation builds the HTTP client first,
 * so an instance never exists without one, and the stored sessions and system clock are consulted
 * only when a run asks.
 */
#include "app/lib/gui/host_run_prep.h"

#include <ctime>

#include "app/debug_config/debug_config.h"
#include "app/sessions/session_service.h"

namespace kelvane::gui {

vintrel::Result<std::unique_ptr<HostRunPrep>, std::string> HostRunPrep::create(
    std::shared_ptr<auth::AuthService> auth, std::shared_ptr<sorbel::SorbelService> sorbel,
    std::shared_ptr<const sessions::SessionService> sessions, std::string device_id) {
  auto client = vintrel::http::HttpClientBuilder{}.build();
  if (!client) {
    std::string text;
    // Joins the error chain into one line in chain order: links "connect" and "handshake" become
    // "connect → handshake".
    for (const auto& link : client.error().chain) text += (text.empty() ? "" : " → ") + link.text;
    return vintrel::Err(std::move(text));
  }
  return std::unique_ptr<HostRunPrep>(new HostRunPrep(std::move(auth), std::move(sorbel),
                                                      std::move(sessions), std::move(device_id),
                                                      std::move(*client)));
}

vintrel::Result<session_store::SessionMeta, std::string>
HostRunPrep::load_session(std::string_view working_dir, std::string_view session_id) {
  auto meta = sessions_->load(working_dir, session_id);
  if (!meta) return vintrel::Err(meta.error().display());
  return std::move(*meta);
}

bool HostRunPrep::sign_enabled() {
  return debug_config::load().sign_enabled;
}

std::chrono::local_seconds HostRunPrep::local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // `tm_gmtoff` is the signed offset east of UTC in seconds, so adding it yields wall-clock time:
  // at UTC+8, 28800 is added and 00:00 UTC becomes 08:00.
  return std::chrono::local_seconds(std::chrono::seconds(now + local.tm_gmtoff));
}

}  // namespace kelvane::gui
