#include "app/bot/channels/http_call.h"

#include <string>
#include <utility>

#include "engine/capabilities/http/client_policy.h"
#include "engine/toolkit/text.h"

namespace kelvane::bot {

std::shared_ptr<const vintrel::http::HttpClient> channel_http_client() {
  auto built = vintrel::http::apply_http_client_policy(vintrel::http::HttpClientBuilder{}).build();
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
