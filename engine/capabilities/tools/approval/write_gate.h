// WriteApprovalGate: the middleware that decides whether a call of one of the four file-writing
// tools (edit_file, write_file, search_replace, parallel_edit_files) may run without asking.
//
// Writes whose every target lies in a project folder or a temporary folder are allowed at once.
// The temporary folders are the system's (`temp_roots`) unless the gate is given others.
// Writes elsewhere are asked once per target folder (grant key "writedir::{folder}") or, for the
// multi-target tools and unreadable arguments, once per tool ("{tool}::"), and remembered when the
// user allows them always. Writes that touch a sensitive path are asked every time and never
// remembered, whatever was granted for their folder. Every other tool goes on untouched.
//
// A target is judged by where the write would really land: its path is resolved against the
// working folder, "." and ".." are resolved by the text, and the nearest existing ancestor is
// canonicalised; the path the kernel would follow (links first, then "..") must agree. A target
// whose ".." climbs out of a folder that does not exist is never taken as inside, and sensitivity
// is checked on the resolved text and on both canonical forms.
//
//   auto gate = std::make_shared<WriteApprovalGate>(
//       WriteApprovalGate::pinned_with_roots(working_dir, sensitive, project_folders));
//   builder.middleware(gate);
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/tools/approval/approval.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/middleware.h"

namespace vintrel::tools {

// How long a call waits for the in-project and temporary-folder verdict.
inline constexpr Duration kWriteVerdictTimeout = std::chrono::seconds(3);

// Why the gate allowed a call.
inline constexpr std::string_view kNoteInWorkspace = "in-workspace write";
inline constexpr std::string_view kNotePreviouslyGranted = "previously granted this session";
inline constexpr std::string_view kNoteApprovedAlways = "approved always (this folder)";
inline constexpr std::string_view kNoteApprovedOnce = "approved once";
inline constexpr std::string_view kNoteSensitiveApproved =
    "sensitive write approved (not remembered)";

// A folder path that its owner may replace while readers take copies of it.
class SharedPath {
 public:
  explicit SharedPath(std::filesystem::path path) : path_(std::move(path)) {}

  [[nodiscard]] std::filesystem::path get() const;
  void set(std::filesystem::path path);

 private:
  mutable std::shared_mutex mutex_;
  std::filesystem::path path_;
};

// True exactly for edit_file, write_file, search_replace and parallel_edit_files.
[[nodiscard]] bool is_write_tool(std::string_view tool);

// The paths a write tool's arguments name, as written: "file_path" of edit_file and write_file,
// "path" of search_replace ("." when absent or null), the "path" of every element of "files" of
// parallel_edit_files. None for any other tool or for arguments of another shape.
[[nodiscard]] std::vector<std::string> write_targets(std::string_view tool,
                                                     std::string_view arguments);

// The system's temporary folder and "/tmp", canonicalised once per process; a folder that cannot
// be canonicalised is left out.
[[nodiscard]] const std::vector<std::filesystem::path>& temp_roots();

// True when `target`, resolved against `base`, would be written inside one of `roots` (canonical
// folders), judged as the header comment says. False without roots.
[[nodiscard]] bool path_under_roots(std::string_view target, const std::filesystem::path& base,
                                    const std::vector<std::filesystem::path>& roots);
// Under the workspace roots when there are any, else under the canonical `base`.
[[nodiscard]] bool path_in_project(std::string_view target, const std::filesystem::path& base,
                                   const std::vector<std::filesystem::path>& workspace_roots);
// Under the canonical `base`; false when `base` cannot be canonicalised.
[[nodiscard]] bool path_in_workspace(std::string_view target, const std::filesystem::path& base);
[[nodiscard]] bool path_in_temp_dir(std::string_view target, const std::filesystem::path& base);

// The canonical folder `target` would be written into, as text (invalid UTF-8 replaced): the
// folder with links and ".." resolved as the kernel resolves them and its missing part appended.
// When that cannot be worked out, the folder resolved by its text below its nearest ancestor that
// can be canonicalised; failing that, the folder as written.
[[nodiscard]] std::string canonical_dir_key(std::string_view target,
                                            const std::filesystem::path& base);

// "writedir::{canonical_dir_key}" for write_file and edit_file with exactly one target, else
// "{tool}::".
[[nodiscard]] std::string grant_key(std::string_view tool, const std::vector<std::string>& targets,
                                    const std::filesystem::path& base);

struct WriteVerdict {
  bool in_roots = false;
  std::string grant_key;

  friend bool operator==(const WriteVerdict&, const WriteVerdict&) = default;
};

// In roots when there is a target and every target is not blank and lies in the project or under
// one of `temporary_roots` (canonical folders). Touches the disk; the gate runs it on the blocking
// pool.
[[nodiscard]] WriteVerdict
write_verdict_in_roots(const std::vector<std::string>& targets, const std::filesystem::path& base,
                       const std::vector<std::filesystem::path>& workspace_roots,
                       const std::vector<std::filesystem::path>& temporary_roots,
                       std::string_view tool);

// True when a canonical form of `target` (see the header comment) is a sensitive path, such as a
// link inside the project that leads into ~/.ssh. Touches the disk.
[[nodiscard]] bool target_canonically_sensitive(std::string_view target,
                                                const std::filesystem::path& base,
                                                const SensitivePaths& sensitive);

// The same for reading: true when a canonical form of `target` holds secrets
// (`SensitivePaths::path_holds_secrets`), such as a link in the project that leads to a
// credential file. System folders as such do not count. Touches the disk.
[[nodiscard]] bool target_canonically_holds_secrets(std::string_view target,
                                                    const std::filesystem::path& base,
                                                    const SensitivePaths& sensitive);

class WriteApprovalGate final : public kernel::ToolMiddleware {
 public:
  // On a fresh in-memory store, without workspace roots. `clock` times the verdict's wait and
  // must outlive the gate.
  WriteApprovalGate(std::shared_ptr<const SharedPath> root, SensitivePaths sensitive,
                    const Clock& clock = Clock::real());
  // `root` in a lock of its own.
  static WriteApprovalGate pinned(std::filesystem::path root, SensitivePaths sensitive,
                                  const Clock& clock = Clock::real());
  // `pinned`, then `with_workspace_roots(roots)`: the form of the session assembly.
  static WriteApprovalGate pinned_with_roots(std::filesystem::path root, SensitivePaths sensitive,
                                             const std::vector<std::filesystem::path>& roots,
                                             const Clock& clock = Clock::real());
  static WriteApprovalGate with_store(std::shared_ptr<const SharedPath> root,
                                      std::shared_ptr<PermissionStore> store,
                                      SensitivePaths sensitive, const Clock& clock = Clock::real());

  // Replaces the workspace roots with the canonical forms of `roots`, in order; a path that
  // cannot be canonicalised, or whose canonical form was already taken, is dropped.
  WriteApprovalGate with_workspace_roots(const std::vector<std::filesystem::path>& roots) &&;

  const std::vector<std::filesystem::path>& workspace_roots() const { return workspace_roots_; }

  // Replaces the temporary folders, `temp_roots()` until then, with the canonical forms of
  // `roots`, dropped and deduplicated as `with_workspace_roots` does.
  WriteApprovalGate with_temporary_roots(const std::vector<std::filesystem::path>& roots) &&;

  const std::vector<std::filesystem::path>& temporary_roots() const { return temporary_roots_; }

  // What `before` decides, with the note of an allowed call (empty otherwise).
  struct Decision {
    kernel::BeforeOutcome outcome;
    std::string note;
  };
  [[nodiscard]] Decision decide(const kernel::ToolCall& call, const kernel::Tool& tool,
                                const kernel::RequestCtx& requests) const;

  // Continue, Allow or a denial.
  kernel::BeforeOutcome before(kernel::ToolCall& call, const kernel::Tool& tool,
                               const kernel::RequestCtx& requests) override;

 private:
  WriteApprovalGate(std::shared_ptr<const SharedPath> root, std::shared_ptr<PermissionStore> store,
                    SensitivePaths sensitive, const Clock& clock);

  Decision sensitive_ask(const kernel::ToolCall& call, const kernel::Tool& tool,
                         const kernel::RequestCtx& requests) const;
  Decision remembered_ask(std::string key, const kernel::ToolCall& call, const kernel::Tool& tool,
                          const kernel::RequestCtx& requests) const;

  std::vector<std::filesystem::path> workspace_roots_;
  std::vector<std::filesystem::path> temporary_roots_;
  SensitivePaths sensitive_;
  std::shared_ptr<PermissionStore> store_;
  std::shared_ptr<const SharedPath> root_;
  const Clock* clock_;
};

}  // namespace vintrel::tools
