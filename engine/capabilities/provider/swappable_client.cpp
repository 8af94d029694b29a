/*
 * Hands out shared handles to one current client under a shared lock and swaps in a newly built
 * one under an exclusive lock.
 */
#include "engine/capabilities/provider/swappable_client.h"

#include <mutex>
#include <utility>

namespace vintrel::provider {

using http::SharedHttpClient;

SwappableClient::SwappableClient(SharedHttpClient first, RebuildFunction rebuild)
    : rebuild_(std::move(rebuild)), current_(std::move(first)) {}

SharedHttpClient SwappableClient::get() const {
  const std::shared_lock lock(mutex_);
  return current_;
}

Result<SharedHttpClient, kernel::ProviderError> SwappableClient::rebuild(bool cap_tls) {
  auto built = rebuild_(cap_tls);
  if (!built) return Err(std::move(built).error());
  // When two rebuilds overlap, both build, and whichever takes the lock last stays current.
  const std::unique_lock lock(mutex_);
  current_ = *built;
  return std::move(*built);
}

}  // namespace vintrel::provider
