#include "app/platform/save_choices.h"

#include <utility>

namespace kelvane::platform {

SaveChoices& SaveChoices::process() {
  static SaveChoices choices;
  return choices;
}

void SaveChoices::grant(std::string path) {
  const std::lock_guard lock(mutex_);
  ++granted_[std::move(path)];
}

bool SaveChoices::take(std::string_view path) {
  const std::lock_guard lock(mutex_);
  const auto found = granted_.find(std::string(path));
  if (found == granted_.end()) return false;
  if (--found->second == 0) granted_.erase(found);
  return true;
}

}  // namespace kelvane::platform
