// SensitivePathGate: the middleware that stops low-risk calls (reads, searches, listings) reaching
// credentials or protected system paths until the user approves them.
//
// A call whose tool is risky anyway is left to the approval middleware, which asks about it. For
// the others, a call whose arguments mention a sensitive path (`SensitivePaths::references`) is
// asked about once per grant key "sensitive::{tool}::{targets}", the target values joined by
// U+001F (the whole argument text when there are none); an "always" answer covers later calls of
// the same tool and targets. A gate that knows the session's working folder also judges the
// target values where they really lead (resolved against the folder, links followed), so that a
// link planted in the project does not hide a credential file.
//
//   builder.middleware(std::make_shared<SensitivePathGate>(
//       SensitivePaths(home, ".vintrel"), working_dir));
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/tools/approval/approval.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/kernel/middleware.h"

namespace vintrel::tools {

// The grant key of a call of `tool` with `arguments`.
[[nodiscard]] std::string sensitive_grant_key(std::string_view tool, std::string_view arguments);

class SensitivePathGate final : public kernel::ToolMiddleware {
 public:
  // On a fresh in-memory store: the grants live as long as the gate.
  explicit SensitivePathGate(SensitivePaths paths);
  // As above; targets are also judged resolved against `working_dir`.
  SensitivePathGate(SensitivePaths paths, std::filesystem::path working_dir);
  static SensitivePathGate with_store(std::shared_ptr<PermissionStore> store, SensitivePaths paths);

  // Continue or a denial.
  kernel::BeforeOutcome before(kernel::ToolCall& call, const kernel::Tool& tool,
                               const kernel::RequestCtx& requests) override;

 private:
  SensitivePathGate(std::shared_ptr<PermissionStore> store, SensitivePaths paths);

  bool touches_sensitive(std::string_view arguments) const;

  SensitivePaths paths_;
  std::shared_ptr<PermissionStore> store_;
  std::optional<std::filesystem::path> working_dir_;
};

}  // namespace vintrel::tools
