// ScriptApprovals: the dev scripts the user let the agent run, per project.
//
// Starting a dev server runs the project's own `package.json` script, which the agent may just
// have written. The dev_server tool therefore asks the user before it starts or restarts one,
// showing the script, unless the same script text of the same project was approved before. The
// record survives restarts of the application: "approvals.json" under "dev-scripts" in the
// application data folder, replaced atomically, holding the SHA-256 of the project folder and
// the script (not the script itself, which may name a secret).
//
// clang-format off
//   ScriptApprovals approvals = ScriptApprovals::standard();
//   if (auto script = dev_script(working_dir); script && !approvals.is_approved(*script)) ask();
//   approvals.approve(*script);
// clang-format on
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace kelvane::devserver {

// The script a start of the folder's preview runs: the detected project's folder, the command
// ("npm run dev") and the script's own text ("vite --port 3001"). None for a folder that has no
// dev script (its preview is the static server, which runs nothing of the project).
struct DevScript {
  std::filesystem::path dir;
  std::string command;
  std::string text;

  friend bool operator==(const DevScript&, const DevScript&) = default;
};

[[nodiscard]] std::optional<DevScript> dev_script(const std::filesystem::path& working_dir);

// The SHA-256 (lower-case hex) of the script's canonical folder, command and text: what an
// approval of that script is recorded as.
[[nodiscard]] std::string script_key(const DevScript& script);

class ScriptApprovals {
 public:
  explicit ScriptApprovals(std::filesystem::path file) : file_(std::move(file)) {}
  // At "dev-scripts/approvals.json" in the application data folder.
  [[nodiscard]] static std::filesystem::path standard_path();

  [[nodiscard]] bool is_approved(const DevScript& script) const;
  // Records the script; a failure to write leaves it unrecorded (the next start asks again).
  void approve(const DevScript& script);

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
};

}  // namespace kelvane::devserver
