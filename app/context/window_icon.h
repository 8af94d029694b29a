// The default window icon: the product's 32-pixel icon as raw pixels.
//
// Windows without an icon of their own show it, and the tray takes it as its image. The pixels are
// a constant of the program; the application context borrows them, so nothing is decoded or
// copied at start.
//
//   const Icon& icon = default_window_icon();
//   gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, true, 8, icon.width,
//                            icon.height, icon.width * 4, nullptr, nullptr);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvane::context {

inline constexpr std::uint32_t kWindowIconSide = 32;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSide * kWindowIconSide * 4;

// 8-bit RGBA, rows from the top, no padding between rows.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

[[nodiscard]] const Icon& default_window_icon();

}  // namespace kelvane::context
