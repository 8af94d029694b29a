#include "engine/capabilities/tools/approval/write_gate.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "engine/capabilities/tools/tool_paths.h"
#include "engine/capabilities/world/local_fs.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

namespace fs = std::filesystem;
using kernel::BeforeOutcome;

constexpr std::array<std::string_view, 4> kWriteTools = {"edit_file", "write_file",
                                                         "search_replace", "parallel_edit_files"};

std::string sensitive_denied_text(std::string_view tool) {
  return "writing a sensitive path needs approval and was denied: " + std::string(tool);
}

std::string policy_denied_text(std::string_view tool) {
  return "denied by approval policy: " + std::string(tool);
}

std::string tool_key(std::string_view tool) {
  return std::string(tool) + "::";
}

// The canonical form with the path's own bytes (no UTF-8 repair), so that roots, ancestors and
// the kernel-resolved forms of `world::canonicalize_lenient` compare byte for byte.
std::optional<fs::path> canonical_with_own_bytes(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

// A relative path is taken from this process's working folder, as canonicalisation takes it.
std::optional<fs::path> absolute_of(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  if (error) return std::nullopt;
  return cwd / path;
}

// `path` below the canonical form of its nearest ancestor that can be canonicalised. None when
// no ancestor can be, or when the part below that ancestor still climbs with "..": nothing then
// says where the path would lead.
std::optional<fs::path> canonical_below_ancestor(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  for (std::size_t existing = parts.size(); existing > 0; --existing) {
    fs::path ancestor;
    for (std::size_t i = 0; i < existing; ++i) ancestor /= parts[i];
    std::optional<fs::path> canonical = canonical_with_own_bytes(ancestor);
    if (!canonical) continue;
    for (std::size_t i = existing; i < parts.size(); ++i) {
      if (parts[i] == "..") return std::nullopt;
      if (parts[i] != ".") *canonical /= parts[i];
    }
    return canonical;
  }
  return std::nullopt;
}

// The forms under which a target is judged.
struct TargetForms {
  // Resolved against the base, absolute, "." and ".." resolved by the text alone.
  fs::path normal;
  // `normal` below its nearest canonical ancestor.
  std::optional<fs::path> canonical;
  // Where the kernel would lead the unresolved path: each link followed before the ".." after
  // it, a dangling link included. Differs from `canonical` when a ".." follows a link.
  std::optional<fs::path> followed;
};

TargetForms forms_of(std::string_view target, const fs::path& base) {
  const fs::path resolved = resolve_path(target, base);
  TargetForms forms;
  forms.normal = absolute_of(resolved).value_or(resolved).lexically_normal();
  forms.canonical = canonical_below_ancestor(forms.normal);
  if (auto followed = world::canonicalize_lenient(resolved)) forms.followed = std::move(*followed);
  return forms;
}

// What the blocking job found out about a call's targets.
struct Findings {
  WriteVerdict verdict;
  bool sensitive = false;  // a canonical form of a target is sensitive
};

// The findings of a job that failed or did not finish in time: outside, asked once per tool.
Findings unjudged(std::string_view tool) {
  return Findings{WriteVerdict{false, tool_key(tool)}, false};
}

bool within_any(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const fs::path& root) { return world::is_within(path, root); });
}

// The canonical forms of `roots`, in order, without those that cannot be canonicalised and
// without repeats.
std::vector<fs::path> canonical_distinct(const std::vector<fs::path>& roots) {
  std::vector<fs::path> taken;
  for (const fs::path& root : roots) {
    std::optional<fs::path> canonical = canonical_with_own_bytes(root);
    if (!canonical) continue;
    if (std::find(taken.begin(), taken.end(), *canonical) != taken.end()) continue;
    taken.push_back(std::move(*canonical));
  }
  return taken;
}

}  // namespace

fs::path SharedPath::get() const {
  std::shared_lock lock(mutex_);
  return path_;
}

void SharedPath::set(fs::path path) {
  std::unique_lock lock(mutex_);
  path_ = std::move(path);
}

bool is_write_tool(std::string_view tool) {
  return std::find(kWriteTools.begin(), kWriteTools.end(), tool) != kWriteTools.end();
}

std::vector<std::string> write_targets(std::string_view tool, std::string_view arguments) {
  if (!is_write_tool(tool)) return {};
  auto parsed = json::parse_strict(arguments);
  if (!parsed || !parsed->is_object()) return {};
  const json::Json& args = *parsed;

  if (tool == "edit_file" || tool == "write_file") {
    const auto path = args.find("file_path");
    if (path == args.end() || !path->is_string()) return {};
    return {path->get<std::string>()};
  }
  if (tool == "search_replace") {
    const auto path = args.find("path");
    if (path == args.end() || path->is_null()) return {"."};
    if (!path->is_string()) return {};
    return {path->get<std::string>()};
  }
  const auto files = args.find("files");
  if (files == args.end() || !files->is_array()) return {};
  std::vector<std::string> targets;
  for (const json::Json& file : *files) {
    if (!file.is_object()) return {};
    const auto path = file.find("path");
    if (path == file.end() || !path->is_string()) return {};
    targets.push_back(path->get<std::string>());
  }
  return targets;
}

const std::vector<fs::path>& temp_roots() {
  static const std::vector<fs::path> roots = [] {
    std::vector<fs::path> found;
    std::error_code error;
    const fs::path system_temp = fs::temp_directory_path(error);
    if (!error) {
      if (auto canonical = canonical_with_own_bytes(system_temp))
        found.push_back(std::move(*canonical));
    }
    if (auto canonical = canonical_with_own_bytes("/tmp")) found.push_back(std::move(*canonical));
    return found;
  }();
  return roots;
}

bool path_under_roots(std::string_view target, const fs::path& base,
                      const std::vector<fs::path>& roots) {
  if (roots.empty()) return false;
  const TargetForms forms = forms_of(target, base);
  // Both forms must agree: the text-resolved one keeps "proj/new/../../etc" out, the followed
  // one keeps out a ".." after a link that leads elsewhere, and a dangling link.
  return forms.canonical && forms.followed && within_any(*forms.canonical, roots) &&
         within_any(*forms.followed, roots);
}

bool path_in_project(std::string_view target, const fs::path& base,
                     const std::vector<fs::path>& workspace_roots) {
  if (!workspace_roots.empty()) return path_under_roots(target, base, workspace_roots);
  return path_in_workspace(target, base);
}

bool path_in_workspace(std::string_view target, const fs::path& base) {
  std::optional<fs::path> canonical_base = canonical_with_own_bytes(base);
  if (!canonical_base) return false;
  return path_under_roots(target, base, {std::move(*canonical_base)});
}

bool path_in_temp_dir(std::string_view target, const fs::path& base) {
  return path_under_roots(target, base, temp_roots());
}

std::string canonical_dir_key(std::string_view target, const fs::path& base) {
  const fs::path resolved = resolve_path(target, base);
  fs::path folder = resolved.parent_path();
  if (folder.empty()) folder = resolved;
  fs::path key = folder;
  if (auto followed = world::canonicalize_lenient(folder)) {
    key = std::move(*followed);
  } else if (auto absolute = absolute_of(folder)) {
    if (auto canonical = canonical_below_ancestor(absolute->lexically_normal())) {
      key = std::move(*canonical);
    }
  }
  return utf8::decode_lossy(key.native());
}

std::string grant_key(std::string_view tool, const std::vector<std::string>& targets,
                      const fs::path& base) {
  if ((tool == "write_file" || tool == "edit_file") && targets.size() == 1) {
    return "writedir::" + canonical_dir_key(targets.front(), base);
  }
  return tool_key(tool);
}

WriteVerdict write_verdict_in_roots(const std::vector<std::string>& targets, const fs::path& base,
                                    const std::vector<fs::path>& workspace_roots,
                                    const std::vector<fs::path>& temporary_roots,
                                    std::string_view tool) {
  WriteVerdict verdict;
  verdict.in_roots =
      !targets.empty() && std::all_of(targets.begin(), targets.end(), [&](const std::string& t) {
        return !utf8::trim(t).empty() && (path_in_project(t, base, workspace_roots) ||
                                          path_under_roots(t, base, temporary_roots));
      });
  verdict.grant_key = grant_key(tool, targets, base);
  return verdict;
}

bool target_canonically_sensitive(std::string_view target, const fs::path& base,
                                  const SensitivePaths& sensitive) {
  const TargetForms forms = forms_of(target, base);
  return (forms.canonical && sensitive.path_is_sensitive(*forms.canonical)) ||
         (forms.followed && sensitive.path_is_sensitive(*forms.followed));
}

bool target_canonically_holds_secrets(std::string_view target, const fs::path& base,
                                      const SensitivePaths& sensitive) {
  const TargetForms forms = forms_of(target, base);
  return (forms.canonical && sensitive.path_holds_secrets(*forms.canonical)) ||
         (forms.followed && sensitive.path_holds_secrets(*forms.followed));
}

WriteApprovalGate::WriteApprovalGate(std::shared_ptr<const SharedPath> root,
                                     SensitivePaths sensitive, const Clock& clock)
    : WriteApprovalGate(std::move(root), std::make_shared<InMemoryPermissionStore>(),
                        std::move(sensitive), clock) {}

WriteApprovalGate::WriteApprovalGate(std::shared_ptr<const SharedPath> root,
                                     std::shared_ptr<PermissionStore> store,
                                     SensitivePaths sensitive, const Clock& clock)
    : temporary_roots_(temp_roots()), sensitive_(std::move(sensitive)), store_(std::move(store)),
      root_(std::move(root)), clock_(&clock) {}

WriteApprovalGate WriteApprovalGate::pinned(fs::path root, SensitivePaths sensitive,
                                            const Clock& clock) {
  return WriteApprovalGate(std::make_shared<const SharedPath>(std::move(root)),
                           std::move(sensitive), clock);
}

WriteApprovalGate WriteApprovalGate::pinned_with_roots(fs::path root, SensitivePaths sensitive,
                                                       const std::vector<fs::path>& roots,
                                                       const Clock& clock) {
  return pinned(std::move(root), std::move(sensitive), clock).with_workspace_roots(roots);
}

WriteApprovalGate WriteApprovalGate::with_store(std::shared_ptr<const SharedPath> root,
                                                std::shared_ptr<PermissionStore> store,
                                                SensitivePaths sensitive, const Clock& clock) {
  return WriteApprovalGate(std::move(root), std::move(store), std::move(sensitive), clock);
}

WriteApprovalGate WriteApprovalGate::with_workspace_roots(const std::vector<fs::path>& roots) && {
  workspace_roots_ = canonical_distinct(roots);
  return std::move(*this);
}

WriteApprovalGate WriteApprovalGate::with_temporary_roots(const std::vector<fs::path>& roots) && {
  temporary_roots_ = canonical_distinct(roots);
  return std::move(*this);
}

WriteApprovalGate::Decision WriteApprovalGate::decide(const kernel::ToolCall& call,
                                                      const kernel::Tool& tool,
                                                      const kernel::RequestCtx& requests) const {
  const std::string name = tool.name();
  if (!is_write_tool(name)) return {BeforeOutcome::Continue{}, ""};

  // An empty root is a session without a working folder: relative targets would mean nothing, so
  // only the sensitive rule is applied here and the approval middleware still decides.
  const fs::path root = root_->get();
  const bool mentions = sensitive_.references(call.arguments);
  if (root.empty()) {
    if (mentions) return sensitive_ask(call, tool, requests);
    return {BeforeOutcome::Continue{}, ""};
  }

  std::vector<std::string> targets = write_targets(name, call.arguments);
  if (mentions || std::any_of(targets.begin(), targets.end(), [&](const std::string& target) {
        return sensitive_.path_is_sensitive(resolve_path(target, root));
      })) {
    return sensitive_ask(call, tool, requests);
  }

  // Canonicalising walks the disk, which may hang on a network mount; the turn waits for it only
  // a bounded time, and a late answer is dropped by the pool.
  auto job = BlockingPool::shared().run([targets, root, roots = workspace_roots_,
                                         temporary = temporary_roots_, name,
                                         sensitive = sensitive_]() -> Findings {
    try {
      Findings findings;
      findings.sensitive =
          std::any_of(targets.begin(), targets.end(), [&](const std::string& target) {
            return target_canonically_sensitive(target, root, sensitive);
          });
      findings.verdict = write_verdict_in_roots(targets, root, roots, temporary, name);
      return findings;
    } catch (...) {
      return unjudged(name);
    }
  });
  auto received = job.receive_for(*clock_, kWriteVerdictTimeout);
  Findings findings = received ? std::move(*received) : unjudged(name);

  if (findings.sensitive) return sensitive_ask(call, tool, requests);
  if (findings.verdict.in_roots) {
    // parallel_edit_files also runs the project's build check, which is no file write: the
    // approval middleware decides on the call, and its request names the command.
    if (name == "parallel_edit_files") return {BeforeOutcome::Continue{}, ""};
    return {BeforeOutcome::Allow{}, std::string(kNoteInWorkspace)};
  }
  return remembered_ask(std::move(findings.verdict.grant_key), call, tool, requests);
}

WriteApprovalGate::Decision
WriteApprovalGate::sensitive_ask(const kernel::ToolCall& call, const kernel::Tool& tool,
                                 const kernel::RequestCtx& requests) const {
  // Never stored: a grant for a folder or a tool must not cover credentials or system files.
  const PermissionDecision decision =
      PermissionDecision::from_value(request_approval(requests, call, tool));
  if (!decision.allows()) return {BeforeOutcome::deny(sensitive_denied_text(tool.name())), ""};
  return {BeforeOutcome::Allow{}, std::string(kNoteSensitiveApproved)};
}

WriteApprovalGate::Decision
WriteApprovalGate::remembered_ask(std::string key, const kernel::ToolCall& call,
                                  const kernel::Tool& tool,
                                  const kernel::RequestCtx& requests) const {
  if (store_->is_granted(key)) {
    return {BeforeOutcome::Allow{}, std::string(kNotePreviouslyGranted)};
  }
  const PermissionDecision decision =
      PermissionDecision::from_value(request_approval(requests, call, tool));
  switch (decision.kind) {
  case PermissionDecision::AllowAlways:
  case PermissionDecision::AllowAllBash:
    store_->grant(std::move(key));
    return {BeforeOutcome::Allow{}, std::string(kNoteApprovedAlways)};
  case PermissionDecision::AllowOnce:
    return {BeforeOutcome::Allow{}, std::string(kNoteApprovedOnce)};
  case PermissionDecision::Deny: break;
  }
  return {BeforeOutcome::deny(policy_denied_text(tool.name())), ""};
}

kernel::BeforeOutcome WriteApprovalGate::before(kernel::ToolCall& call, const kernel::Tool& tool,
                                                const kernel::RequestCtx& requests) {
  return decide(call, tool, requests).outcome;
}

}  // namespace vintrel::tools
