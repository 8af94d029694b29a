// PathConfineMiddleware: keeps a review agent's tool calls inside the repository under review
// and, when a review scope is given, inside the changed and reviewable files (and the folders on
// the way to them).
//
// Every path argument of a call ("path", "file_path", "file", "dir" and the strings of "paths")
// is normalised lexically against the repository root and must stay below it, also once symbolic
// links are resolved; under a scope it must name a scoped file or one of their parent folders. So
// must the folder that a glob pattern names at its start ("/etc/*", "~/x/**"), where the glob tool
// searches whatever its path says. A call that breaks the rule is denied with a reason the model
// reads; the model may try again.
//
//   auto confine = std::make_shared<PathConfineMiddleware>(repo, {"src/a.rs"});
//   builder = std::move(builder).middleware(confine);
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/middleware.h"

namespace vintrel::review {

// `path` with "." components dropped and each ".." removing the component before it (dropped
// when there is none), the root kept. The file system is not consulted.
[[nodiscard]] std::filesystem::path lexically_normalised(const std::filesystem::path& path);

class PathConfineMiddleware final : public kernel::ToolMiddleware {
 public:
  // `scope` holds repository-relative paths; entries that are blank, absolute or empty once
  // normalised are dropped, and none left (or none given) opens the whole repository.
  explicit PathConfineMiddleware(const std::filesystem::path& root,
                                 const std::vector<std::string>& scope = {});

  kernel::BeforeOutcome before(kernel::ToolCall& call, const kernel::Tool& tool,
                               const kernel::RequestCtx& requests) override;

  // The reason a path argument written as `raw` is refused; none when it may be used.
  [[nodiscard]] std::optional<std::string> check_path(std::string_view raw) const;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const std::optional<std::set<std::string>>& scope() const { return scope_; }

 private:
  std::filesystem::path root_;
  std::optional<std::set<std::string>> scope_;
};

}  // namespace vintrel::review
