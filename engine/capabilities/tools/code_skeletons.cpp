/*
 * Passes outline requests on to code intelligence unchanged and keeps no state, so `read_file`
 * needs to know only the `SkeletonSource` interface.
 */
#include "engine/capabilities/tools/code_skeletons.h"

#include "engine/capabilities/codeintel/skeleton.h"

namespace vintrel::tools {

std::optional<std::string> CodeSkeletons::skeleton(const std::filesystem::path& path,
                                                   std::string_view text,
                                                   std::string_view display_path) const {
  return codeintel::skeleton(path, text, display_path);
}

}  // namespace vintrel::tools
