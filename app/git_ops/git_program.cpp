#include "app/git_ops/git_program.h"

#include <string>

#include "app/git_ops/libgit2.h"
#include "engine/capabilities/session/git_command.h"
#include "engine/capabilities/world/process.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::git_ops {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::i18n::TextKey;

// What git prints on a failure is shown to the user whole; more than this is not a message.
constexpr std::size_t kMaxGitOutputBytes = 1024 * 1024;

std::string trimmed_text(std::string_view bytes) {
  return std::string(vintrel::utf8::trim(vintrel::utf8::decode_lossy(bytes)));
}

}  // namespace

Result<void, errors::AppError> GitProgramRunner::run_git(std::string_view working_dir,
                                                         std::span<const std::string> args,
                                                         std::string_view input) const {
  vintrel::world::Command git = vintrel::session::git_command();
  git.args(args).current_dir(std::string(working_dir)).set_env("GIT_LITERAL_PATHSPECS", "1");
  vintrel::world::RunOptions options;
  options.max_output_bytes = kMaxGitOutputBytes;
  if (!input.empty()) {
    git.stdin_from(vintrel::world::Stdio::Pipe);
    options.input = std::string(input);
  }
  auto output = vintrel::world::run_command(git, options);
  if (!output) {
    return Err(catalogue_error(TextKey::GitStartFailed, output.error().message));
  }
  if (output->status.exited && output->status.code == 0) return {};
  if (std::string err = trimmed_text(output->stderr); !err.empty()) {
    return Err(errors::AppError::msg(err));
  }
  if (std::string out = trimmed_text(output->stdout); !out.empty()) {
    return Err(errors::AppError::msg(out));
  }
  std::string joined;
  for (const std::string& arg : args) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  return Err(catalogue_error(TextKey::GitCommandFailed, joined));
}

// A stand-in until pushing is built: it runs nothing and never reports a push that did not
// happen.
Result<void, errors::AppError> GitProgramRunner::push_to_origin(std::string_view) const {
  return Err(catalogue_error(TextKey::GitPushUnavailable));
}

}  // namespace kelvane::git_ops
