/*
 * Each name is in one of three states in a single mutex-guarded map: set, removed (`nullopt`), or
 * absent and so inherited.
 */
#include "engine/capabilities/world/env_overlay.h"

namespace vintrel::world {

EnvOverlay& EnvOverlay::process() {
  // Never destroyed: a child may be spawned by a thread that outlives static destruction.
  static EnvOverlay* const overlay = new EnvOverlay();
  return *overlay;
}

void EnvOverlay::set(std::string_view name, std::string_view value) {
  std::lock_guard guard(mutex_);
  entries_.insert_or_assign(std::string(name), std::string(value));
}

void EnvOverlay::remove(std::string_view name) {
  std::lock_guard guard(mutex_);
  // Stored, not erased: with no entry, children would inherit the variable again.
  entries_.insert_or_assign(std::string(name), std::nullopt);
}

void EnvOverlay::reset(std::string_view name) {
  std::lock_guard guard(mutex_);
  if (const auto found = entries_.find(name); found != entries_.end()) entries_.erase(found);
}

EnvOverlay::Entries EnvOverlay::snapshot() const {
  std::lock_guard guard(mutex_);
  // The copy is complete before the guard unlocks, so callers iterate without the lock.
  return entries_;
}

}  // namespace vintrel::world
