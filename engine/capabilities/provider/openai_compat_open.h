// Opening an OpenAI-compatible request through the shared open loop (open_loop.h): each attempt
// built afresh (credential, signature, session and gateway headers), one recovery through the
// signer after a 401, the body of a failed answer read as this API writes it (with the texts for
// a wrong address or a missing model), a client rebuild when connections went stale or TLS
// broke, and the managed service's TLS 1.2 fallback.
//
//   OpenArgs args{.client = client, .endpoint = endpoint, .body = bytes, .api_key = key, ...};
//   auto response = open_stream(args, cancel);
//   if (!response) return Err(response.error());  // e.g. code "open_timeout"
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/provider/open_loop.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/capabilities/provider/secret_list.h"
#include "engine/capabilities/provider/sign.h"
#include "engine/capabilities/provider/swappable_client.h"
#include "engine/kernel/provider_error.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace vintrel::provider {

// What one open sends, copied by the request so that a stream can open it again to reconnect.
struct OpenArgs {
  Duration response_header_timeout = std::chrono::seconds(90);
  std::shared_ptr<SwappableClient> client;
  std::string endpoint;
  std::string body;
  std::shared_ptr<RequestSigner> signer;
  std::string api_key;
  // Empty when no session is bound: then no session header is sent.
  std::string session_id;
  RetryConfig retry;
  bool leave_rate_limits_to_caller = false;
  std::shared_ptr<const Clock> clock = std::make_shared<const RealClock>();
  // The key and what signers hand out, hidden in every error message; none: bearer tokens only.
  std::shared_ptr<SecretList> secrets;
};

// The failure of a signer: its own text and the code of its kind, never retried.
[[nodiscard]] ProviderError signing_failure(const RequestSigningError& error);

// How the OpenAI-compatible provider's client is treated across failures, by its opens and
// reconnects.
inline constexpr ClientPolicy kCompatClientPolicy{.rebuild_after_broken_connection = true,
                                                  .managed_tls12_fallback = true};

// The attempts of one open under the budget of twice the header limit.
[[nodiscard]] Result<http::HttpResponse, ProviderError>
open_stream(const OpenArgs& args, const CancellationToken& cancel);

}  // namespace vintrel::provider
