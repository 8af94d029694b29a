/*
 * Wraps an icon's RGBA bytes in a GdkPixbuf without copying them, and encodes that image to PNG in
 * memory before a single atomic write puts it on disk.
 */
#include "app/platform/gtk/icon_image.h"

#include <memory>
#include <string_view>

#include "engine/capabilities/fs.h"

namespace kelvane::platform::gtk {

vintrel::Result<Pixbuf, std::string> icon_pixbuf(const context::Icon& icon) {
  // The cast widens the product to size_t. At four bytes a pixel, a 2 by 3 icon must hold exactly
  // 24 bytes.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return vintrel::Err(std::string("the icon's pixels do not match its size"));
  }
  // Rows are packed, so the stride is width * 4. The null destroy callback leaves the pixels with
  // the icon.
  return Pixbuf(gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
}

Done write_icon_png(const context::Icon& icon, const std::string& file) {
  auto pixbuf = icon_pixbuf(icon);
  if (!pixbuf) return vintrel::Err(pixbuf.error());
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (gdk_pixbuf_save_to_buffer(pixbuf->get(), &buffer, &size, "png", &error, nullptr) == FALSE) {
    std::string text = error != nullptr ? error->message : "cannot write the icon";
    if (error != nullptr) g_error_free(error);
    return vintrel::Err(file + ": " + text);
  }
  // GLib allocated the buffer, so g_free releases it, also when the write below fails.
  const std::unique_ptr<gchar, decltype(&g_free)> png(buffer, g_free);
  auto written = vintrel::capabilities::fs::atomic_replace(
      file, std::string_view(png.get(), size), vintrel::capabilities::fs::FileAttributes{});
  if (!written) return vintrel::Err(file + ": " + written.error().message());
  return {};
}

}  // namespace kelvane::platform::gtk
