/*
 * Grants open_file calls whose target is a web URL or something harmless inside the workspace, and
 * passes all other calls on undecided. `before` hands the call to `decide`, which runs
 * `target_in_workspace` on the blocking pool and waits a limited time for its answer. That check
 * resolves the target and the allowed roots to canonical paths, tests containment, and then looks
 * at the file's type, mode bits and name. Only a definite yes becomes Allow; a timeout, an
 * exception or a no all become Continue.
 */
#include "engine/capabilities/tools/approval/open_file_gate.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/tools/open_file.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/capabilities/world/local_fs.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
using kernel::BeforeOutcome;

// Opening one of these runs something: Linux launchers and packages, macOS applications and
// scripts, and what Windows runs when it is opened (reached from WSL through wslview).
constexpr std::string_view kLauncherExtensions[] = {
    "desktop",  "appimage", "flatpakref",  "flatpakrepo", "snap",    "deb",  "rpm",
    "run",      "jar",      "jnlp",        "app",         "command", "tool", "terminal",
    "workflow", "scpt",     "applescript", "pkg",         "mpkg",    "dmg",  "exe",
    "msi",      "msix",     "appx",        "appxbundle",  "com",     "scr",  "pif",
    "cpl",      "bat",      "cmd",         "ps1",         "psm1",    "vbs",  "vbe",
    "js",       "jse",      "wsf",         "wsh",         "hta",     "lnk",  "url",
    "reg",      "inf",      "application", "appref-ms",
};

// Drops the error detail: the callers only need to know that there is no canonical path, and then
// skip the root or decline the grant.
std::optional<stdfs::path> canonical_of(const stdfs::path& path) {
  auto canonical = capabilities::pathnorm::canonicalize(path);
  if (!canonical) return std::nullopt;
  return std::move(canonical).value();
}

// A directory, or a regular file that neither is executable nor has a launcher's name.
bool is_harmless_to_open(const stdfs::path& canonical) {
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return false;
  // Has to precede the mode test below, since directories normally carry execute bits as their
  // search permission.
  if (S_ISDIR(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode)) return false;
  // One execute bit for any class is enough: mode 0644 passes, 0645 does not.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return false;
  return !is_launcher_name(canonical.filename());
}

}  // namespace

bool is_launcher_name(const stdfs::path& name) {
  const std::string text = name.native();
  const std::size_t dot = text.rfind('.');
  // A name whose only dot comes first has no extension, so ".desktop" is not a launcher, while
  // "setup.EXE" is lowered to "exe" and matches.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string extension = text::ascii_lower(std::string_view(text).substr(dot + 1));
  return std::find(std::begin(kLauncherExtensions), std::end(kLauncherExtensions), extension) !=
         std::end(kLauncherExtensions);
}

OpenFileWorkspaceGate::OpenFileWorkspaceGate(stdfs::path working_dir,
                                             std::vector<stdfs::path> roots, const Clock& clock)
    : roots_(std::move(roots)), working_dir_(std::make_shared<SharedPath>(std::move(working_dir))),
      clock_(&clock) {}

OpenFileWorkspaceGate OpenFileWorkspaceGate::pinned_with_roots(
    stdfs::path working_dir, const std::vector<stdfs::path>& roots, const Clock& clock) {
  std::vector<stdfs::path> taken;
  for (const stdfs::path& root : roots) {
    std::optional<stdfs::path> canonical = canonical_of(root);
    if (!canonical) continue;
    // Compares canonical paths component by component, so a link and its target given as two roots
    // leave one entry, while "/a/b" and "/a/b/c" stay distinct.
    const bool seen = std::any_of(taken.begin(), taken.end(), [&](const stdfs::path& other) {
      return std::equal(other.begin(), other.end(), canonical->begin(), canonical->end());
    });
    if (!seen) taken.push_back(std::move(*canonical));
  }
  return OpenFileWorkspaceGate(std::move(working_dir), std::move(taken), clock);
}

bool OpenFileWorkspaceGate::target_in_workspace(std::string_view arguments,
                                                const stdfs::path& working_dir,
                                                const std::vector<stdfs::path>& roots) {
  auto args = read_open_file_args(arguments);
  if (!args) return false;
  const std::string_view trimmed = utf8::trim(args->file_path);
  // Answered before any path work, as a URL has no place on the disk.
  if (is_web_url(trimmed)) return true;

  std::vector<stdfs::path> allowed = roots;
  // The fallback is canonicalized on each check rather than once, because the working directory
  // can be replaced during the session.
  if (allowed.empty()) {
    std::optional<stdfs::path> root = canonical_of(working_dir);
    if (!root) return false;
    allowed.push_back(std::move(*root));
  }
  // Relative targets start from the working directory even when other roots are set. With the
  // single root "/w", "sub/../../x" in a plain folder "sub" leads to "/x" and is not inside.
  const std::optional<stdfs::path> target = canonical_of(resolve_path(trimmed, working_dir));
  if (!target) return false;
  const bool inside = std::any_of(allowed.begin(), allowed.end(), [&](const stdfs::path& root) {
    return world::is_within(*target, root);
  });
  return inside && is_harmless_to_open(*target);
}

OpenFileWorkspaceGate::Decision OpenFileWorkspaceGate::decide(const kernel::ToolCall& call,
                                                              const kernel::Tool& tool) const {
  if (tool.name() != "open_file") return {BeforeOutcome::Continue{}, ""};
  // Canonicalizing may hang on a network mount; the call then waits a bounded time and goes on to
  // the approval, and the late answer is dropped by the pool.
  auto job = BlockingPool::shared().run(
      [arguments = call.arguments, working_dir = working_dir_->get(), roots = roots_]() {
        // The job works on copies of its inputs because it may still be running after the wait
        // below has ended. An exception counts as a failed check.
        try {
          return target_in_workspace(arguments, working_dir, roots);
        } catch (...) {
          return false;
        }
      });
  auto answer = job.receive_for(*clock_, kOpenFileCheckTimeout);
  // Both tests are needed: the first is false when the wait ran out, the second when the check
  // said no.
  if (answer && *answer) return {BeforeOutcome::Allow{}, std::string(kOpenFileGrantReason)};
  return {BeforeOutcome::Continue{}, ""};
}

BeforeOutcome OpenFileWorkspaceGate::before(kernel::ToolCall& call, const kernel::Tool& tool,
                                            const kernel::RequestCtx&) {
  return decide(call, tool).outcome;
}

}  // namespace vintrel::tools
