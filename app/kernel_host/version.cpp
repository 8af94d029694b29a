#include "app/kernel_host/version.h"

#include "app/app_version/app_version.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::kernel_host {
namespace {

// The engine's build description. The version is bumped here and nowhere else.
constexpr std::string_view kEngineBuildDescription = R"toml(
[workspace.package]
name = "vintrel"
version = "5.2.3"
)toml";

constexpr std::string_view kSharedPackageSection = "[workspace.package]";

}  // namespace

std::string_view parse_engine_version(std::string_view build_description) {
  bool in_shared_package = false;
  while (!build_description.empty()) {
    const std::size_t end = build_description.find('\n');
    const std::string_view line = vintrel::utf8::trim(build_description.substr(0, end));
    build_description.remove_prefix(end == std::string_view::npos ? build_description.size()
                                                                  : end + 1);
    if (line.starts_with('[')) {
      in_shared_package = line == kSharedPackageSection;
      continue;
    }
    if (!in_shared_package || !line.starts_with("version")) continue;
    const std::size_t open = line.find('"');
    if (open == std::string_view::npos) return {};
    const std::string_view rest = line.substr(open + 1);
    return rest.substr(0, rest.find('"'));
  }
  return {};
}

std::string_view vintrel_version() {
  // A view into a constant, so every call returns the same text; computed once under the
  // thread-safe initialisation of a function-local static.
  static const std::string_view version = parse_engine_version(kEngineBuildDescription);
  return version;
}

std::string user_agent() {
  const std::string_view version = vintrel_version();
  return "Kelvane/" + std::string(app_version::current()) + "(vintrel/" +
         std::string(version.empty() ? "unknown" : version) + ")";
}

}  // namespace kelvane::kernel_host
