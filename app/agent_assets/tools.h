// The coding tools the inventory knows, and everything that is particular to one of them: where it
// keeps its data (`tool_specs`), how its session files are named and laid out and what their lines
// mean (`SessionAdapter`, `adapter_for`), the folder listing every part of the scan uses
// (`discover_files`), and the project helpers.
//
// clang-format off
//   for (const ToolSpec& spec : tool_specs()) {
//     const SessionAdapter& adapter = adapter_for(spec.tool);
//     for (const FileMeta& file : discover_files(home / spec.home_rel / "skills", {})) ...
//   }
// clang-format on
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_assets/records.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::agent_assets {

struct ToolSpec {
  std::string tool;
  std::string display_name;
  std::string home_rel;
  std::vector<std::string> app_support_dirs;
  std::vector<std::string> session_dirs;
  std::vector<std::string> session_exts;
  std::vector<std::string> container_exts;
  std::vector<std::string> config_files;
  std::optional<std::string> skills_subdir;
  std::optional<std::string> commands_subdir;
  std::optional<std::string> session_note;
};

// The eleven rows: the product's own first, then the outside tools in their fixed order.
[[nodiscard]] std::vector<ToolSpec> tool_specs();

struct FileMeta {
  std::filesystem::path path;
  std::optional<std::string> top_dir;
  std::uint64_t size = 0;
};

// Every regular file below `root` (any depth, links never followed, sensitive names left out,
// unreadable folders and entries passed over) whose extension is one of `exts` ignoring ASCII
// case; every file when `exts` is empty. In traversal order.
[[nodiscard]] std::vector<FileMeta> discover_files(const std::filesystem::path& root,
                                                   const std::vector<std::string>& exts);

// Names that may hold credentials (".env", "auth.json", "*.pem", ...): never listed or measured.
[[nodiscard]] bool is_sensitive_name(std::string_view name);

// The components of `path` below `root` as text (invalid UTF-8 replaced); empty when it is not
// below it.
[[nodiscard]] std::vector<std::string> rel_components(const std::filesystem::path& root,
                                                      const std::filesystem::path& path);

enum class ProjectOrigin { from_path, kimi_folder, top_folder };

struct ProjectIdentity {
  std::string name;
  std::optional<std::string> path;
  ProjectOrigin origin = ProjectOrigin::from_path;

  // The key sessions are grouped under: the path when known, else the name.
  [[nodiscard]] const std::string& key() const { return path ? *path : name; }

  friend bool operator==(const ProjectIdentity&, const ProjectIdentity&) = default;
};

// Backslashes made slashes, trailing slashes dropped (never below one character), a drive letter
// lower-cased; the name is the last component.
[[nodiscard]] ProjectIdentity project_identity_from_path(std::string_view path);
// Every slash, colon and backslash replaced by "-".
[[nodiscard]] std::string flatten_project_path(std::string_view path);
// The text of a project key after its last "/", the whole key when it has none.
[[nodiscard]] std::string_view project_short_name(std::string_view key);
// Each project key of the tools' usage, first occurrence only, in tool and list order.
[[nodiscard]] std::vector<std::string> known_projects_of(const std::vector<ToolAssets>& tools);

struct SessionRef {
  std::filesystem::path path;
  std::optional<std::string> family_hint;
  std::optional<std::string> top_dir;
  std::uint64_t size = 0;
  bool is_subagent = false;
};

struct FamilyInput {
  std::optional<std::string> session_id;
  std::optional<std::string> forked_from_id;
};

// What reading one session file found.
struct SessionFileScan {
  std::optional<std::int64_t> first_ms;
  std::optional<std::int64_t> last_ms;
  std::string sha256;
  std::optional<std::string> session_id;
  std::optional<std::string> forked_from_id;
  std::optional<std::string> cwd;
  std::optional<std::string> thread_source;
  std::optional<std::string> parent_thread_id;
  std::optional<std::string> subagent_kind;
  std::uint64_t lines = 0;
  std::uint64_t corrupt_lines = 0;
  std::uint64_t envelope_events = 0;
  std::set<std::string, std::less<>> days;
  std::set<int> user_hours;
  DayCounts event_types;
};

// One tool's session data. Implementations hold no state.
class SessionAdapter {
 public:
  virtual ~SessionAdapter() = default;

  [[nodiscard]] virtual std::vector<SessionRef>
  discover_sessions(const std::filesystem::path& root, const std::vector<std::string>& exts) const;
  [[nodiscard]] virtual std::string
  family_of(const std::optional<FamilyInput>& input, const SessionRef& session,
            const std::map<std::string, std::string, std::less<>>& parents) const;
  [[nodiscard]] virtual std::optional<ProjectIdentity>
  resolve_project(const std::optional<std::string>& cwd, const SessionRef& session) const;
  [[nodiscard]] virtual bool is_user_event(const vintrel::json::Json& event) const = 0;
  [[nodiscard]] virtual bool classify_role(const SessionRef& session,
                                           const SessionFileScan& scan) const;
  [[nodiscard]] virtual SessionCapabilities capabilities() const;
};

// The adapter of a tool id; the measure-only one for any id without its own.
[[nodiscard]] const SessionAdapter& adapter_for(std::string_view tool);

}  // namespace kelvane::agent_assets
