// DevServerBashGuard: keeps the agent from starting a second dev server in a shell.
//
// Each project's dev server is run by the host and shown in the preview panel; the agent reaches
// it through the `dev_server` tool. A shell command (`bash` or `bash_start`) that would start
// another one (`npm run dev`, `pnpm start`, `npx vite`, `next dev`, `webpack serve`, ...) is
// refused with `guard_notice::kDevServerGuardRefusal`, which points the model to `dev_server`;
// the user sees the short notice of `guard_notice::guard_user_notice` instead.
//
//   builder.middleware(std::make_shared<DevServerBashGuard>());
//
// Stateless and without I/O; arguments it cannot read never cause a refusal.
#pragma once

#include <string_view>

#include "engine/kernel/middleware.h"

namespace kelvane::dev_guard {

// Programs that serve a project unless their first argument is "build".
inline constexpr std::string_view kDevServerPrograms[] = {
    "vite",      "next",  "nuxt",        "ng",          "react-scripts", "webpack-dev-server",
    "vite-node", "serve", "http-server", "live-server", "ng-serve"};
inline constexpr std::string_view kPackageManagers[] = {"npm", "bun", "pnpm", "yarn"};
// The package scripts that start a dev server.
inline constexpr std::string_view kDevScripts[] = {"dev", "start", "serve"};

// True when some simple command of the line starts a dev server.
[[nodiscard]] bool bash_starts_dev_server(std::string_view command);

// True when the simple command, wrappers skipped, runs a dev script of a package manager, a dev
// server program (other than its "build"), or `webpack serve`.
[[nodiscard]] bool subcommand_starts_dev_server(std::string_view segment);

class DevServerBashGuard final : public vintrel::kernel::ToolMiddleware {
 public:
  // Continue, or a denial with `guard_notice::kDevServerGuardRefusal`.
  vintrel::kernel::BeforeOutcome before(vintrel::kernel::ToolCall& call,
                                        const vintrel::kernel::Tool& tool,
                                        const vintrel::kernel::RequestCtx& requests) override;
};

}  // namespace kelvane::dev_guard
