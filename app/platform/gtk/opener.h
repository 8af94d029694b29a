// What the window's opener hands to `xdg-open`, checked before any child is started.
//
//   if (auto ok = check_openable(path); !ok) return ok;   // "-x" would be read as an option
//   spawn({"xdg-open", path});
//   spawn({"xdg-open", reveal_fallback_folder(path)});    // no file manager answered
#pragma once

#include <string>
#include <string_view>

#include "app/platform/shell_platform.h"

namespace kelvane::platform::gtk {

// Refuses an empty text and one that begins with "-": `xdg-open` takes options, and a path or
// URL must never be read as one.
[[nodiscard]] Done check_openable(std::string_view path);

// The folder shown when no file manager can point at the entry itself: the parent of `path`
// (an absolute path), "/" for "/" itself.
[[nodiscard]] std::string reveal_fallback_folder(std::string_view path);

}  // namespace kelvane::platform::gtk
