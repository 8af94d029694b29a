/*
 * Supplies the defaults a provider inherits, and a write-once session id whose lock spans both the
 * test and the store.
 */
#include "engine/kernel/provider.h"

namespace vintrel::kernel {

bool LlmProvider::supports_vision() const {
  return false;
}

std::vector<std::string> LlmProvider::effort_levels() const {
  return {};
}

bool BoundSessionId::bind(std::string_view session_id) {
  std::lock_guard guard(mutex_);
  if (session_id_) return false;
  session_id_.emplace(session_id);
  return true;
}

std::optional<std::string> BoundSessionId::get() const {
  std::lock_guard guard(mutex_);
  // Copied before the guard releases the lock.
  return session_id_;
}

}  // namespace vintrel::kernel
