#include "app/platform/gtk/renderer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kelvane::platform::gtk {
namespace {

using kelvane::testing::TempDir;

TEST(RendererTest, SoftwareRenderingIsChosenWithoutAUsableRenderNodeOrWhenMesaIsToldSo) {
  struct Case {
    std::string_view name;
    bool folder;
    std::vector<std::string_view> nodes;
    const char* libgl_always_software;
    bool software;
    // A node that cannot be opened: a link to nothing (root opens any file whatever its mode).
    std::string_view dead_node = {};
  };
  const Case cases[] = {
      {"no device folder at all (a container)", false, {}, nullptr, true},
      {"an empty device folder", true, {}, nullptr, true},
      {"a display card without a render node", true, {"card0"}, nullptr, true},
      {"a render node", true, {"card0", "renderD128"}, nullptr, false},
      {"a render node, Mesa told to render in software", true, {"renderD128"}, "1", true},
      {"a render node, the software switch set to 0", true, {"renderD128"}, "0", false},
      {"a render node, the software switch empty", true, {"renderD128"}, "", false},
      {"a render node that cannot be opened", true, {"card0"}, nullptr, true, "renderD128"},
      {"one render node usable of two", true, {"renderD129"}, nullptr, false, "renderD128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path dri = dir.path() / "dri";
    if (c.folder) std::filesystem::create_directories(dri);
    for (const std::string_view node : c.nodes) std::ofstream(dri / node) << "";
    if (!c.dead_node.empty()) std::filesystem::create_symlink(dir.path() / "gone", dri / c.dead_node);
    EXPECT_EQ(renders_in_software(dri, c.libgl_always_software), c.software);
  }
}

}  // namespace
}  // namespace kelvane::platform::gtk
