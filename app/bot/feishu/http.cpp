#include "app/bot/feishu/http.h"

#include "engine/capabilities/http/client_policy.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::bot::feishu {

namespace http = vintrel::http;

http::SharedHttpClient feishu_http_client() {
  if (auto client = http::apply_http_client_policy(http::HttpClientBuilder{}).build()) {
    return *std::move(client);
  }
  auto fallback = http::HttpClientBuilder{}.build();
  return fallback ? *std::move(fallback) : nullptr;
}

namespace {

std::string error_text(const http::HttpError& error) {
  std::string text;
  for (const http::ErrorLink& link : error.chain) {
    if (!text.empty()) text += ": ";
    text += link.text;
  }
  return text.empty() ? std::string("request failed") : text;
}

}  // namespace

std::string masked(std::string text, std::initializer_list<std::string_view> secrets) {
  for (const std::string_view secret : secrets) {
    if (!secret.empty()) vintrel::text::replace_all(text, secret, "***");
  }
  return text;
}

vintrel::Result<HttpReply, std::string> FeishuHttp::send(http::HttpRequest request) const {
  if (!client) return vintrel::Err(std::string("no HTTP client could be built"));
  const vintrel::TimePoint deadline = clock->now() + timeout;
  auto response = client->send(std::move(request), timeout, *clock, cancel);
  if (!response) {
    const http::SendError& error = response.error();
    if (const auto* transport = error.get_if<http::SendError::Transport>()) {
      return vintrel::Err(error_text(transport->error));
    }
    if (error.is<http::SendError::HeadersTimedOut>()) {
      return vintrel::Err(std::string("request timed out"));
    }
    return vintrel::Err(std::string("request cancelled"));
  }
  HttpReply reply{.status = response->status(), .body = {}};
  for (;;) {
    http::ChunkRead read = response->read_chunk(*clock, deadline, cancel);
    const auto* chunk = read.get_if<http::ChunkRead::Chunk>();
    if (chunk == nullptr) break;
    reply.body += chunk->bytes;
  }
  reply.body = vintrel::utf8::decode_lossy(reply.body);
  return reply;
}

}  // namespace kelvane::bot::feishu
