// SensitivePathGate: the middleware that stops low-risk calls (reads, searches, listings) reaching
// credentials or protected system paths until the user approves them.
//
// A call whose tool is risky anyway is left to the approval middleware, which asks about it. For
// the others, a call whose arguments mention a sensitive path (`SensitivePaths::references`) is
// asked about once per grant key "sensitive::{tool}::{targets}", the target values joined by
// U+001F (the whole argument text when there are none); an "always" answer covers later calls of
// the same tool and targets.
//
//   builder.middleware(std::make_shared<SensitivePathGate>(SensitivePaths(home, ".vintrel")));
#pragma once

#include <memory>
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
  static SensitivePathGate with_store(std::shared_ptr<PermissionStore> store, SensitivePaths paths);

  // Continue or a denial.
  kernel::BeforeOutcome before(kernel::ToolCall& call, const kernel::Tool& tool,
                               const kernel::RequestCtx& requests) override;

 private:
  SensitivePathGate(std::shared_ptr<PermissionStore> store, SensitivePaths paths);

  SensitivePaths paths_;
  std::shared_ptr<PermissionStore> store_;
};

}  // namespace vintrel::tools
