#include "app/sorbel/endpoints.h"

#include <memory>
#include <utility>
#include <vector>

#include "app/errors/describe_error.h"
#include "app/sorbel_env/sorbel_env.h"
#include "engine/toolkit/percent_encode.h"

namespace kelvane::sorbel::endpoints {
namespace {

using vintrel::http::ChunkRead;
using vintrel::http::HttpRequest;
using vintrel::http::SendError;

constexpr std::string_view kTimedOutText = "request timed out";
constexpr std::string_view kCancelledText = "request cancelled";
constexpr std::string_view kTooLargeText = "reply too large";

// The client's error chain as a chain of causes, so that it is described like every other error.
class ChainView final : public errors::ChainedError {
 public:
  ChainView(const std::vector<vintrel::http::ErrorLink>& chain, std::size_t at)
      : chain_(chain), at_(at) {}

  std::string display() const override { return chain_[at_].text; }
  const ChainedError* source() const override {
    if (at_ + 1 >= chain_.size()) return nullptr;
    if (!next_) next_ = std::make_unique<ChainView>(chain_, at_ + 1);
    return next_.get();
  }

 private:
  const std::vector<vintrel::http::ErrorLink>& chain_;
  std::size_t at_;
  mutable std::unique_ptr<ChainView> next_;
};

SendFailure transport_failure(const vintrel::http::HttpError& error) {
  if (error.chain.empty()) return {SendFailure::Kind::Transport, "request failed"};
  return {SendFailure::Kind::Transport, errors::describe_error(ChainView(error.chain, 0))};
}

}  // namespace

std::string base_url(Base base) {
  switch (base) {
  case Base::Ruroz: return sorbel_env::active_ruroz_api_base_url();
  case Base::Account: return sorbel_env::active_account_api_base_url();
  case Base::Api: return sorbel_env::active_api_base();
  case Base::ApiV1: return sorbel_env::active_api_base() + "/v1";
  case Base::Coding: break;
  }
  return sorbel_env::active_api_base() + "/coding/v1";
}

std::string url(const Endpoint& endpoint, std::initializer_list<std::string_view> values) {
  std::string out = base_url(endpoint.base);
  const std::string_view path = endpoint.path;
  const std::string_view* next = values.begin();
  std::size_t at = 0;
  for (std::size_t place = path.find("{}"); place != std::string_view::npos && next != values.end();
       place = path.find("{}", at)) {
    out.append(path.substr(at, place - at));
    out.append(vintrel::text::percent_encode(*next++));
    at = place + 2;
  }
  out.append(path.substr(at));
  return out;
}

HttpRequest request(const Endpoint& endpoint, std::initializer_list<std::string_view> values,
                    const Call& call) {
  const bool post = endpoint.method == "POST";
  HttpRequest out = post ? HttpRequest::post(url(endpoint, values), call.body.value_or(""))
                         : HttpRequest::get(url(endpoint, values));
  out.header(std::string(sorbel_env::kRequestIdHeader), sorbel_env::new_sb_request_id());
  if (endpoint.authorization != Authorization::None) out.bearer_auth(call.token.value_or(""));
  if (endpoint.device_id) {
    out.header(std::string(sorbel_env::kDeviceIdHeader), call.device_id.value_or(""));
  }
  if (endpoint.accept_json) out.header("Accept", "application/json");
  if (post && call.body) out.header("Content-Type", "application/json");
  return out;
}

vintrel::Result<Reply, SendFailure> send(const vintrel::http::HttpClient& client,
                                         HttpRequest request, const vintrel::Clock& clock,
                                         const vintrel::CancellationToken& cancel) {
  return send_within(client, std::move(request), kRequestTimeout, clock, cancel);
}

vintrel::Result<Reply, SendFailure> send_within(const vintrel::http::HttpClient& client,
                                                HttpRequest request, vintrel::Duration timeout,
                                                const vintrel::Clock& clock,
                                                const vintrel::CancellationToken& cancel) {
  const vintrel::TimePoint deadline = clock.now() + timeout;
  // The transfer the time limit stops can report its own failure before the wait here sees the
  // deadline pass: a failure at or past the deadline is the time-out.
  const auto past_deadline = [&clock, deadline] { return clock.now() >= deadline; };
  auto response = client.send(std::move(request), timeout, clock, cancel);
  if (!response) {
    const SendError& error = response.error();
    if (const auto* transport = error.get_if<SendError::Transport>()) {
      if (past_deadline()) {
        return vintrel::Err(SendFailure{SendFailure::Kind::TimedOut, std::string(kTimedOutText)});
      }
      return vintrel::Err(transport_failure(transport->error));
    }
    if (error.is<SendError::HeadersTimedOut>()) {
      return vintrel::Err(SendFailure{SendFailure::Kind::TimedOut, std::string(kTimedOutText)});
    }
    return vintrel::Err(SendFailure{SendFailure::Kind::Cancelled, std::string(kCancelledText)});
  }
  Reply reply{response->status(), {}};
  for (;;) {
    ChunkRead read = response->read_chunk(clock, deadline, cancel);
    if (const auto* chunk = read.get_if<ChunkRead::Chunk>()) {
      if (reply.body.size() + chunk->bytes.size() > kMaxReplyBytes) {
        return vintrel::Err(
            SendFailure{SendFailure::Kind::TooLarge, std::string(kTooLargeText), true});
      }
      reply.body += chunk->bytes;
      continue;
    }
    if (read.is<ChunkRead::End>()) return reply;
    if (const auto* failed = read.get_if<ChunkRead::ReadError>();
        failed != nullptr && !past_deadline()) {
      SendFailure failure = transport_failure(failed->error);
      failure.after_headers = true;
      return vintrel::Err(std::move(failure));
    }
    if (read.is<ChunkRead::TimedOut>() || read.is<ChunkRead::ReadError>()) {
      return vintrel::Err(
          SendFailure{SendFailure::Kind::TimedOut, std::string(kTimedOutText), true});
    }
    return vintrel::Err(
        SendFailure{SendFailure::Kind::Cancelled, std::string(kCancelledText), true});
  }
}

}  // namespace kelvane::sorbel::endpoints
