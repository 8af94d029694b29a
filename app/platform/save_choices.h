// The paths the user chose in the native save dialog, each good for one write. The shell's save
// dialog grants the path it answers; a command that writes a file the page names on the user's
// behalf (an export) takes the grant first and refuses a path the user never chose, so a page
// can write only where the user said it may.
//
//   auto chosen = platform.choose_save_path(dialog);
//   if (chosen) SaveChoices::process().grant(*chosen);
//   ...
//   if (!SaveChoices::process().take(path)) return refused();
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvane::platform {

class SaveChoices {
 public:
  // The choices of this process, shared by the shell and the commands.
  [[nodiscard]] static SaveChoices& process();

  // The user chose `path`; each grant allows one write.
  void grant(std::string path);
  // Uses one grant of `path` (the same text the dialog answered); false when there is none.
  [[nodiscard]] bool take(std::string_view path);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, int> granted_;
};

}  // namespace kelvane::platform
