#include "app/platform/gtk/renderer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "app/lib/path_env/process_env.h"

namespace kelvane::platform::gtk {
namespace {

constexpr std::string_view kRenderNodePrefix = "renderD";

// A node the user may not open (not in the "render" group, a container without the device's
// rights) renders nothing for this process.
bool can_open(const std::filesystem::path& node) {
  const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Sets `name` unless the environment has it already.
void set_unless_present(std::string_view name, std::string_view value) {
  if (std::getenv(std::string(name).c_str()) != nullptr) return;
  path_env::set_startup_var(name, value);
}

// The variables that name libglvnd's EGL drivers; unset, it reads its default folders.
constexpr std::string_view kEglVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr std::string_view kEglVendorDirs = "__EGL_VENDOR_LIBRARY_DIRS";

// eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), the client extensions: libglvnd answers it after
// loading its driver list. Called through the loaded library, so nothing links EGL for it.
using EglQueryString = const char* (*)(void* display, int name);
constexpr int kEglExtensions = 0x3055;

// See prepare_renderer_environment in the header.
void keep_egl_drivers_out_of_this_process() {
  if (std::getenv(std::string(kEglVendorFiles).c_str()) != nullptr ||
      std::getenv(std::string(kEglVendorDirs).c_str()) != nullptr) {
    return;
  }
  // WebKit links EGL, so it is loaded already; a build without it has no EGL to keep out.
  void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (egl == nullptr) return;
  if (auto* query = reinterpret_cast<EglQueryString>(::dlsym(egl, "eglQueryString"))) {
    path_env::set_startup_var(kEglVendorFiles, "/dev/null/no-vendor.json");
    (void)query(nullptr, kEglExtensions);
    path_env::unset_startup_var(kEglVendorFiles);
  }
  ::dlclose(egl);
}

}  // namespace

bool renders_in_software(const std::filesystem::path& render_node_dir,
                         const char* libgl_always_software) {
  if (libgl_always_software != nullptr && std::string_view(libgl_always_software) != "0" &&
      *libgl_always_software != '\0') {
    return true;
  }
  std::error_code error;
  for (std::filesystem::directory_iterator it(render_node_dir, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().native().starts_with(kRenderNodePrefix) && can_open(it->path())) {
      return false;
    }
  }
  return true;
}

bool prepare_renderer_environment() {
  const bool software = renders_in_software(std::filesystem::path(kRenderNodeDir),
                                            std::getenv("LIBGL_ALWAYS_SOFTWARE"));
  if (!software) return false;
  set_unless_present("GDK_GL", "disable");
  set_unless_present("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  keep_egl_drivers_out_of_this_process();
  return true;
}

}  // namespace kelvane::platform::gtk
