/*
 * Checks how the window icon becomes a PNG file by writing it into a temporary folder and reading
 * it back with GdkPixbuf. The first case compares every byte of the pixels, while the others cover
 * the two ways of failing: pixels that don't fit the stated size, and a path that can't be
 * written. Failures must come back as error texts.
 */
#include "app/platform/gtk/icon_image.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <iterator>
#include <span>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kelvane::platform::gtk {
namespace {

using kelvane::testing::TempDir;

TEST(IconImageTest, ThePngFileHoldsTheIconsPixelsExactly) {
  TempDir dir;
  const std::string file = (dir.path() / "kelvane.png").string();
  const context::Icon& icon = context::default_window_icon();
  ASSERT_TRUE(write_icon_png(icon, file));
  // Nothing but the icon is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);

  GError* error = nullptr;
  Pixbuf loaded(gdk_pixbuf_new_from_file(file.c_str(), &error));
  ASSERT_NE(loaded, nullptr) << (error != nullptr ? error->message : "");
  ASSERT_EQ(gdk_pixbuf_get_width(loaded.get()), 32);
  ASSERT_EQ(gdk_pixbuf_get_height(loaded.get()), 32);
  // Four channels mean that alpha survived. The byte comparison below relies on this and on the
  // size, so all three checks are fatal.
  ASSERT_EQ(gdk_pixbuf_get_n_channels(loaded.get()), 4);
  const int stride = gdk_pixbuf_get_rowstride(loaded.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(loaded.get());
  std::size_t differing = 0;
  for (int row = 0; row < 32; ++row) {
    // Rows are compared one at a time because a pixbuf may pad them: row 1 starts at byte 128 in
    // the icon, but at stride in the loaded image.
    const auto read = std::span(pixels + static_cast<std::ptrdiff_t>(row) * stride, 32 * 4);
    const auto want = icon.rgba.subspan(static_cast<std::size_t>(row) * 32 * 4, 32 * 4);
    for (std::size_t at = 0; at < read.size(); ++at) differing += read[at] != want[at] ? 1 : 0;
  }
  EXPECT_EQ(differing, 0U);
}

TEST(IconImageTest, PixelsThatDoNotMatchTheSizeAreRefusedAndNothingIsWritten) {
  TempDir dir;
  // 32 * 32 * 4 is 4096 bytes, so this holds 4092, exactly one pixel short.
  const std::vector<std::uint8_t> short_of_a_pixel(32 * 32 * 4 - 4);
  const struct {
    const char* name;
    context::Icon icon;
  } cases[] = {
      {"too few bytes", context::Icon{32, 32, short_of_a_pixel}},
      {"no width", context::Icon{0, 32, short_of_a_pixel}},
      {"no pixels", context::Icon{}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_FALSE(icon_pixbuf(each.icon));
    const auto written = write_icon_png(each.icon, (dir.path() / "bad.png").string());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "the icon's pixels do not match its size");
  }
  // The refusal must come before any file is created, including a temporary one.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(IconImageTest, AnUnwritableFolderIsAnErrorNamingTheFile) {
  TempDir dir;
  // A file where the folder should be: no folder can be made there.
  dir.write("taken", "a file");
  const std::string file = (dir.path() / "taken" / "kelvane.png").string();
  const auto written = write_icon_png(context::default_window_icon(), file);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with(file + ": ")) << written.error();
}

}  // namespace
}  // namespace kelvane::platform::gtk
