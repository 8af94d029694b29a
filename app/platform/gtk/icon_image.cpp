#include "app/platform/gtk/icon_image.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>

namespace kelvane::platform::gtk {

vintrel::Result<Pixbuf, std::string> icon_pixbuf(const context::Icon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return vintrel::Err(std::string("the icon's pixels do not match its size"));
  }
  return Pixbuf(gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
}

Done write_icon_png(const context::Icon& icon, const std::string& file) {
  auto pixbuf = icon_pixbuf(icon);
  if (!pixbuf) return vintrel::Err(pixbuf.error());
  const std::string temporary = file + ".tmp";
  GError* error = nullptr;
  if (gdk_pixbuf_save(pixbuf->get(), temporary.c_str(), "png", &error, nullptr) == FALSE) {
    std::string text = error != nullptr ? error->message : "cannot write the icon";
    if (error != nullptr) g_error_free(error);
    (void)g_remove(temporary.c_str());
    return vintrel::Err(file + ": " + text);
  }
  if (g_rename(temporary.c_str(), file.c_str()) != 0) {
    const std::string text = std::strerror(errno);
    (void)g_remove(temporary.c_str());
    return vintrel::Err(file + ": " + text);
  }
  return {};
}

}  // namespace kelvane::platform::gtk
