#include "app/bot/channels/http_call.h"

#include <string>
#include <utility>

#include "engine/capabilities/http/client_policy.h"
#include "engine/capabilities/http/trust_roots.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/text.h"

namespace kelvane::bot {

std::shared_ptr<const vintrel::http::HttpClient> channel_http_client() {
  vintrel::http::HttpClientBuilder builder =
      vintrel::http::apply_http_client_policy(vintrel::http::HttpClientBuilder{});
  // A private or corporate root that `SSL_CERT_FILE` names is trusted as the providers trust it.
  vintrel::http::TrustRoots roots = vintrel::http::load_os_trust_roots();
  for (const vintrel::http::TrustRootNotice& notice : roots.notices) {
    if (notice.level == vintrel::http::TrustRootNotice::Level::Warn) {
      vintrel::log::line("bot", notice.text);
    }
  }
  for (vintrel::http::RootCertificate& root : roots.certificates) {
    builder.extra_roots.push_back(std::move(root));
  }
  auto built = builder.build();
  if (built) return *built;
  auto plain = vintrel::http::HttpClientBuilder{}.build();
  if (plain) return *plain;
  return nullptr;
}

vintrel::Result<ChannelReply, ChannelFailure> call(const vintrel::http::HttpClient* client,
                                                   vintrel::http::HttpRequest request,
                                                   vintrel::Duration timeout,
                                                   const vintrel::Clock& clock,
                                                   const vintrel::CancellationToken& cancel) {
  if (client == nullptr) {
    return vintrel::Err(ChannelFailure{ChannelFailure::Kind::Transport, "no HTTP client"});
  }
  const std::string url = request.url();
  auto reply = sorbel::endpoints::send_within(*client, std::move(request), timeout, clock, cancel);
  if (reply) return reply;
  // The client names the URL it failed on; a bot token is part of some platforms' URLs.
  ChannelFailure failure = std::move(reply.error());
  vintrel::text::replace_all(failure.text, " for url (" + url + ")", "");
  vintrel::text::replace_all(failure.text, url, "***");
  return vintrel::Err(std::move(failure));
}

}  // namespace kelvane::bot
