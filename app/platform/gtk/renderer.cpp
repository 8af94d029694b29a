#include "app/platform/gtk/renderer.h"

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
  return true;
}

}  // namespace kelvane::platform::gtk
