#include "app/platform/gtk/renderer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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

// This process's EGL client extensions: empty when libglvnd found no driver.
std::string egl_client_extensions() {
  void* egl = ::dlopen("libEGL.so.1", RTLD_NOW);
  if (egl == nullptr) return "no libEGL";
  using QueryString = const char* (*)(void* display, int name);
  auto* query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"));
  const char* extensions = query != nullptr ? query(nullptr, 0x3055) : nullptr;
  return extensions != nullptr ? extensions : "";
}

std::string env_or(const char* name, const char* absent) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : absent;
}

// Each case runs in a child process of its own: the environment and libglvnd's driver list are
// the process's, and EGL reads its list only once. Mesa is the driver on the test machine. The
// children start afresh ("threadsafe"): this program has threads of GLib's, which a fork loses.
TEST(RendererTest, RenderingInSoftwareKeepsEglDriversOutOfTheProgramButNotOutOfItsChildren) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string_view name;
    const char* vendor_dirs;  // __EGL_VENDOR_LIBRARY_DIRS, as the user set it (null: unset)
    bool drivers_here;        // whether this process still has EGL drivers afterwards
  };
  const Case cases[] = {
      {"rendering in software", nullptr, false},
      {"rendering in software, the user's own driver folders", "/usr/share/glvnd/egl_vendor.d", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
          if (c.vendor_dirs != nullptr) ::setenv("__EGL_VENDOR_LIBRARY_DIRS", c.vendor_dirs, 1);
          std::string problems;
          if (!prepare_renderer_environment()) problems += "not chosen as software; ";
          if (env_or("GDK_GL", "") != "disable") problems += "GDK_GL not disabled; ";
          if (env_or("WEBKIT_DISABLE_DMABUF_RENDERER", "") != "1") problems += "DMA-BUF on; ";
          // What a child started now inherits: the driver list as the user left it.
          if (env_or("__EGL_VENDOR_LIBRARY_FILENAMES", "unset") != "unset") {
            problems += "the driver list stays in the environment; ";
          }
          if (env_or("__EGL_VENDOR_LIBRARY_DIRS", "unset") != (c.vendor_dirs ? c.vendor_dirs : "unset")) {
            problems += "the user's driver folders changed; ";
          }
          const std::string extensions = egl_client_extensions();
          if (extensions.empty() == c.drivers_here) problems += "client extensions: [" + extensions + "]";
          std::fputs(problems.c_str(), stderr);
          std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
  }
}

// A program the window starts afterwards, as WebKit starts its web process, loads EGL afresh
// from the environment it inherits, and finds the drivers.
TEST(RendererTest, AProgramStartedAfterwardsStillFindsTheEglDrivers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        (void)prepare_renderer_environment();
        const bool none_here = egl_client_extensions().empty();
        const int child = std::system(
            "python3 -c 'import ctypes, sys; egl = ctypes.CDLL(\"libEGL.so.1\"); "
            "egl.eglQueryString.restype = ctypes.c_char_p; "
            "sys.exit(0 if egl.eglQueryString(None, 0x3055) else 1)'");
        std::fputs(none_here ? "" : "the program kept its EGL drivers; ", stderr);
        std::fputs(child == 0 ? "" : "a child found no EGL driver; ", stderr);
        std::_Exit(none_here && child == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace kelvane::platform::gtk
