#include "app/git_ops/patches.h"

#include <string>
#include <vector>

#include "app/git_ops/git_program.h"
#include "app/git_ops/libgit2.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::git_ops {
namespace {

vintrel::Result<void, errors::AppError> apply(std::string_view working_dir, std::string_view patch,
                                              bool cached, bool reverse) {
  if (vintrel::utf8::trim(patch).empty()) {
    return vintrel::Err(catalogue_error(vintrel::i18n::TextKey::GitPatchEmpty));
  }
  std::vector<std::string> args = {"apply", "--recount"};
  if (cached) args.emplace_back("--cached");
  if (reverse) args.emplace_back("--reverse");
  return git_apply_patch(working_dir, args, patch);
}

}  // namespace

vintrel::Result<void, errors::AppError> apply_patch_index(std::string_view working_dir,
                                                          std::string_view patch, bool reverse) {
  return apply(working_dir, patch, true, reverse);
}

vintrel::Result<void, errors::AppError> apply_patch_worktree(std::string_view working_dir,
                                                             std::string_view patch, bool reverse) {
  return apply(working_dir, patch, false, reverse);
}

}  // namespace kelvane::git_ops
