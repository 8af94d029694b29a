// UpdateTable: the offered updates of this run of the application, each under a 32-bit id that
// the front end passes back to install it. An update stays registered until it is closed after a
// successful installation; the table does not outlive the process.
//
//   const std::uint32_t rid = table.add(std::move(update));
//   auto update = table.get(rid);  // a copy, or "The resource id 7 is invalid."
//   table.close(rid);
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "app/updater_channel/updater.h"
#include "engine/toolkit/result.h"

namespace kelvane::updater_channel {

class UpdateTable {
 public:
  [[nodiscard]] std::uint32_t add(Update update);
  [[nodiscard]] vintrel::Result<Update, std::string> get(std::uint32_t rid) const;
  // Removes the update; false when there was none under the id.
  bool close(std::uint32_t rid);

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Update> updates_;
  std::uint32_t next_ = 1;
};

}  // namespace kelvane::updater_channel
