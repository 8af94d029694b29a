// The one way the chat channels send a request to their platform: on an HTTP client built under
// the process-wide policy, every request bounded in time, the whole reply read.
//
// clang-format off
//   auto client = channel_http_client();
//   auto reply = call(*client, HttpRequest::get(url), std::chrono::seconds(60), clock, cancel);
//   if (!reply) return Err(fill_text("getMe 失败：{}", {reply.error().text}));
// clang-format on
#pragma once

#include <memory>

#include "app/sorbel/endpoints.h"
#include "engine/capabilities/http/http_client.h"

namespace kelvane::bot {

using ChannelReply = sorbel::endpoints::Reply;
using ChannelFailure = sorbel::endpoints::SendFailure;

// A client under the process-wide proxy and TLS policy that trusts the operating system's roots
// and those of `SSL_CERT_FILE` (a root left out logged as "[bot] ..."); a client with default
// settings when that cannot be built; none when neither can.
[[nodiscard]] std::shared_ptr<const vintrel::http::HttpClient> channel_http_client();

// Sends `request` and reads its whole reply within `timeout` by `clock`. The failure's text is
// the client's error without the request URL, so a token in the URL never reaches it.
[[nodiscard]] vintrel::Result<ChannelReply, ChannelFailure>
call(const vintrel::http::HttpClient* client, vintrel::http::HttpRequest request,
     vintrel::Duration timeout, const vintrel::Clock& clock,
     const vintrel::CancellationToken& cancel);

}  // namespace kelvane::bot
