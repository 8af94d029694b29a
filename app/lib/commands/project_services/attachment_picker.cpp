#include "app/lib/commands/project_services/attachment_picker.h"

#include <memory>
#include <utility>

#include "engine/toolkit/json.h"
#include "engine/toolkit/oneshot.h"

namespace kelvane::project_services {

using vintrel::Err;
using vintrel::json::Json;
using Picked = vintrel::Result<std::optional<std::vector<std::string>>, std::string>;

platform::FileDialog attachment_dialog() {
  return platform::FileDialog{.title = std::string(kAttachmentPickerTitle),
                              .folder = false,
                              .multiple = true,
                              .files_and_folders = true,
                              .create_folders = true};
}

Picked pick_attachment_paths(platform::ShellPlatform& platform) {
  if (!platform.on_main_thread()) return Err(std::string(kPickerOffMainThread));
  std::vector<std::string> chosen;
  for (std::string& path : platform.choose_paths(attachment_dialog())) {
    if (!path.empty()) chosen.push_back(std::move(path));
  }
  if (chosen.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(chosen));
}

vintrel::Result<Json, std::string> pick_attachment_paths_on_main(platform::ShellPlatform& platform,
                                                                 const vintrel::Clock& clock) {
  auto [sender, receiver] = vintrel::OneShot<Picked>::open();
  // The main loop's work must be copyable; the sender is not.
  auto slot = std::make_shared<vintrel::OneShotSender<Picked>>(std::move(sender));
  platform.post(
      [&platform, slot] { (void)std::move(*slot).send(pick_attachment_paths(platform)); });
  auto answer = receiver.receive_for(clock, kPickerWait);
  if (!answer) return Err(std::string(kPickerGaveNoAnswer));
  Picked& picked = *answer;
  if (!picked) return Err(std::move(picked).error());
  if (!*picked) return Json(nullptr);
  Json list = Json::array();
  for (std::string& path : **picked) list.push_back(std::move(path));
  return list;
}

}  // namespace kelvane::project_services
