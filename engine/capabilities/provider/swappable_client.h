// SwappableClient: the HTTP client of one provider, replaceable while requests use it.
//
// A provider rebuilds its client when pooled connections went stale or TLS broke. Requests in
// flight keep the client they took; requests that start after a rebuild get the new one. The
// rebuild function runs outside the lock, so a slow build never blocks a request that only
// wants the current client.
//
//   SwappableClient client(*first, [settings](bool cap_tls) {
//     return build_http_client(settings, cap_tls);
//   });
//   SharedHttpClient current = client.get();
//   auto rebuilt = client.rebuild(/*cap_tls=*/true);  // the current client stays on failure
#pragma once

#include <functional>
#include <shared_mutex>

#include "engine/capabilities/http/http_client.h"
#include "engine/kernel/provider_error.h"
#include "engine/toolkit/result.h"

namespace vintrel::provider {

class SwappableClient {
 public:
  // Builds a new client; the flag caps TLS at version 1.2.
  using RebuildFunction =
      std::function<Result<http::SharedHttpClient, kernel::ProviderError>(bool cap_tls)>;

  SwappableClient(http::SharedHttpClient first, RebuildFunction rebuild);

  [[nodiscard]] http::SharedHttpClient get() const;

  // Replaces the current client with a new build; on failure the current one stays.
  [[nodiscard]] Result<http::SharedHttpClient, kernel::ProviderError> rebuild(bool cap_tls);

 private:
  const RebuildFunction rebuild_;
  mutable std::shared_mutex mutex_;
  http::SharedHttpClient current_;
};

}  // namespace vintrel::provider
