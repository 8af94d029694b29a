#include "app/updater_channel/update_table.h"

#include <utility>

namespace kelvane::updater_channel {

std::uint32_t UpdateTable::add(Update update) {
  const std::lock_guard lock(mutex_);
  // Ids are never reused within a run, so a stale id cannot reach a later update.
  const std::uint32_t rid = next_++;
  updates_.emplace(rid, std::move(update));
  return rid;
}

vintrel::Result<Update, std::string> UpdateTable::get(std::uint32_t rid) const {
  const std::lock_guard lock(mutex_);
  const auto found = updates_.find(rid);
  if (found == updates_.end()) {
    return vintrel::Err("The resource id " + std::to_string(rid) + " is invalid.");
  }
  return found->second;
}

bool UpdateTable::close(std::uint32_t rid) {
  const std::lock_guard lock(mutex_);
  return updates_.erase(rid) > 0;
}

}  // namespace kelvane::updater_channel
