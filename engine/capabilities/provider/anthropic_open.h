// Opening an Anthropic Messages request through the shared open loop (open_loop.h): the key,
// version and session headers of each attempt, and the service's error object read into the
// `ProviderError` of a final failure, with its error type as the code. The client is rebuilt only
// after a header time-out, and the managed service's TLS 1.2 fallback does not apply: the managed
// service is reached only through the OpenAI-compatible provider.
//
//   AnthropicOpenArgs args{.client = client, .endpoint = endpoint, .body = bytes, ...};
//   auto response = anthropic::open_stream(args, cancel);
//   if (!response) return Err(response.error());  // e.g. code "open_timeout"
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/provider/open_loop.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/capabilities/provider/secret_list.h"
#include "engine/capabilities/provider/swappable_client.h"
#include "engine/kernel/provider_error.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace vintrel::provider {

// What one open sends, kept by the stream so that it can open the same request again.
struct AnthropicOpenArgs {
  Duration response_header_timeout = std::chrono::seconds(90);
  std::shared_ptr<SwappableClient> client;
  std::string endpoint;
  std::string body;
  std::string api_key;
  std::string anthropic_version;
  // Empty when no session is bound: then no session header is sent.
  std::string session_id;
  RetryConfig retry;
  bool leave_rate_limits_to_caller = false;
  std::shared_ptr<const Clock> clock = std::make_shared<const RealClock>();
  // The key, hidden in every error message; none: bearer tokens only.
  std::shared_ptr<SecretList> secrets;
};

// How the Anthropic provider's client is treated across failures, by its opens and reconnects.
inline constexpr ClientPolicy kAnthropicClientPolicy{};

namespace anthropic {

// The request of one attempt: the key, the version, the JSON body and the session headers.
[[nodiscard]] http::HttpRequest build_request(const AnthropicOpenArgs& args);

// The attempts of one open under the budget of twice the header limit.
[[nodiscard]] Result<http::HttpResponse, ProviderError>
open_stream(const AnthropicOpenArgs& args, const CancellationToken& cancel);

}  // namespace anthropic
}  // namespace vintrel::provider
