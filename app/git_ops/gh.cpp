/*
 * Finds the gh program, reads the state of a working directory's repository through libgit2, and
 * runs gh to learn its own state or to open a pull request. Every run goes through `gh_command`
 * and `run_gh`, so all of them share one environment and one output bound. The status folds
 * failures into false or none, while opening a pull request reports each as its own error. Nothing
 * is cached: each call searches for gh again.
 */
#include "app/git_ops/gh.h"

#include <git2.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "app/git_ops/git_program.h"
#include "app/git_ops/libgit2.h"
#include "app/git_ops/origin_url.h"
#include "app/git_ops/repository.h"
#include "engine/capabilities/session/git_command.h"
#include "engine/capabilities/world/process.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::git_ops {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;
using vintrel::Result;
using vintrel::i18n::TextKey;

constexpr std::string_view kOrigin = "origin";
constexpr std::string_view kOriginHead = "refs/remotes/origin/HEAD";
// What gh prints is a version, a status or an address and a few lines of refusal.
constexpr std::size_t kMaxGhOutputBytes = 1024 * 1024;

using Remote = std::unique_ptr<git_remote, decltype(&::git_remote_free)>;

// The overload with an error code keeps an unreadable or missing path from throwing; it counts as
// no file.
bool is_existing_file(const stdfs::path& candidate) {
  std::error_code failed;
  return stdfs::is_regular_file(candidate, failed);
}

vintrel::world::Command gh_command(const stdfs::path& gh) {
  vintrel::world::Command command(gh.string());
  vintrel::session::apply_git_environment(command);
  return command;
}

Result<vintrel::world::CommandOutput, vintrel::world::ProcessError>
run_gh(vintrel::world::Command command) {
  vintrel::world::RunOptions options;
  options.max_output_bytes = kMaxGhOutputBytes;
  return vintrel::world::run_command(command, options);
}

// False covers three cases alike: gh did not run, was ended without exiting, or exited with
// another code.
bool exits_with_zero(const stdfs::path& gh, std::initializer_list<std::string_view> args) {
  vintrel::world::Command command = gh_command(gh);
  command.args(args);
  const auto output = run_gh(std::move(command));
  return output && output->status.exited && output->status.code == 0;
}

// Decides by name first and asks the origin's HEAD only for a branch called neither "main" nor
// "master". Without that reference the answer is false, so such a branch can still get a pull
// request.
bool on_default_branch(git_repository* repository) {
  const std::optional<std::string> name = head_shorthand(repository);
  if (!name || *name == "main" || *name == "master") return true;
  git_reference* found = nullptr;
  if (::git_reference_lookup(&found, repository, std::string(kOriginHead).c_str()) != 0) {
    return false;
  }
  const Reference origin_head(found);
  // Only a symbolic reference names a branch; a direct one holds just an object id.
  if (::git_reference_type(origin_head.get()) != GIT_REFERENCE_SYMBOLIC) return false;
  const std::optional<std::string> target =
      utf8_text(::git_reference_symbolic_target(origin_head.get()));
  if (!target) return false;
  const std::size_t slash = target->rfind('/');
  // With the target "refs/remotes/origin/develop" the last slash is at 19, so the text from 20,
  // "develop", is compared with the current branch.
  return target->substr(slash == std::string::npos ? 0 : slash + 1) == *name;
}

}  // namespace

std::optional<stdfs::path> find_in_path() {
  // A PATH that is not valid UTF-8 is passed over as a whole, and only the fallbacks are tried.
  if (const char* path = std::getenv("PATH"); path != nullptr && vintrel::utf8::is_valid(path)) {
    std::string_view folders(path);
    while (!folders.empty()) {
      const std::size_t colon = folders.find(':');
      const std::string_view folder = folders.substr(0, colon);
      folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
      // An empty entry conventionally means the current directory; skipping it keeps a "gh" lying
      // there from being picked up that way. "/a::/b" tries "/a/gh", then "/b/gh".
      if (folder.empty()) continue;
      stdfs::path candidate = stdfs::path(folder) / "gh";
      if (is_existing_file(candidate)) return candidate;
    }
  }
  for (const std::string_view fallback : kGhFallbacks) {
    if (is_existing_file(fallback)) return stdfs::path(fallback);
  }
  return std::nullopt;
}

GhCliStatus gh_cli_status(std::string_view working_dir) {
  GhCliStatus status;
  if (auto repository = discover(working_dir)) {
    status.is_repo = true;
    git_remote* found = nullptr;
    if (::git_remote_lookup(&found, repository->get(), std::string(kOrigin).c_str()) == 0) {
      const Remote origin(found, &::git_remote_free);
      // Set before the address is read: an origin whose address cannot be parsed still counts,
      // only without host and web address.
      status.has_origin = true;
      if (const auto url = utf8_text(::git_remote_url(origin.get()))) {
        if (auto address = parse_origin_url(*url)) {
          status.origin_host = std::move(address->host);
          status.origin_web_url = std::move(address->web_url);
        }
      }
    }
    status.current_branch = head_shorthand(repository->get());
    status.on_default_branch = on_default_branch(repository->get());
  }
  // The login is asked about only once "--version" has worked, so `authenticated` implies
  // `installed`. Outside a repository this still runs, and `on_default_branch` keeps its initial
  // true.
  if (const auto gh = find_in_path(); gh && exits_with_zero(*gh, {"--version"})) {
    status.installed = true;
    status.authenticated = exits_with_zero(*gh, {"auth", "status"});
  }
  return status;
}

// Costs a repository discovery and up to two gh processes, and waits for them.
bool can_create_pr(std::string_view working_dir) {
  const GhCliStatus status = gh_cli_status(working_dir);
  return status.installed && status.authenticated && status.has_origin && !status.on_default_branch;
}

// Checks what can be told without running gh, in the order program, repository, origin, so the
// first thing lacking decides the error. It does not ask for the login or the branch; gh's own
// refusal reports those.
Result<std::string, errors::AppError> create_pull_request(std::string_view working_dir,
                                                          std::string_view title) {
  const std::optional<stdfs::path> gh = find_in_path();
  if (!gh) return Err(catalogue_error(TextKey::GhNotFound));
  {
    // The block closes the repository before gh starts its work on the same folder.
    auto repository = discover(working_dir);
    if (!repository) return Err(catalogue_error(TextKey::GhNotARepository));
    if (!has_origin(repository->get())) return Err(catalogue_error(TextKey::GhNoOrigin));
  }
  vintrel::world::Command command = gh_command(*gh);
  command.arg("pr").arg("create").arg("--fill").current_dir(std::string(working_dir));
  if (const std::string_view trimmed = vintrel::utf8::trim(title); !trimmed.empty()) {
    // One argument holds option and value: " Fix it " becomes "--title=Fix it".
    command.arg("--title=" + std::string(trimmed));
  }
  const auto output = run_gh(std::move(command));
  if (!output) return Err(catalogue_error(TextKey::GhStartFailed, output.error().message));
  // The code means something only if gh exited by itself, hence the test of `exited` first.
  if (!output->status.exited || output->status.code != 0) {
    return Err(catalogue_error(TextKey::GhCreatePrFailed, output_text(output->stderr)));
  }
  if (std::string printed = output_text(output->stdout); !printed.empty()) return printed;
  return std::string(vintrel::i18n::t(TextKey::GhPrRequested));
}

}  // namespace kelvane::git_ops
