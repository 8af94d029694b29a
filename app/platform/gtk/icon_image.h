// The product's icon as GDK images: the window's icon, the tray's image file and the icon the
// launcher entry names, all from the one set of pixels of the application context.
//
//   auto pixbuf = icon_pixbuf(context::default_window_icon());   // borrows the pixels
//   gtk_window_set_icon(window, pixbuf->get());
//   VINTREL_TRY_VOID(write_icon_png(icon, folder + "/kelvane-tray.png"));
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>

#include "app/context/window_icon.h"
#include "app/platform/shell_platform.h"

namespace kelvane::platform::gtk {

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// An image over the icon's pixels, which it borrows: the icon outlives it. Refuses pixels that
// do not match the icon's size.
[[nodiscard]] vintrel::Result<Pixbuf, std::string> icon_pixbuf(const context::Icon& icon);

// The icon as a PNG file at `file`, replaced atomically (`fs::atomic_replace`).
[[nodiscard]] Done write_icon_png(const context::Icon& icon, const std::string& file);

}  // namespace kelvane::platform::gtk
