// The workspace's name for what a diff compares; the type lives with the diffs themselves
// (app/git_ops/diff_scope.h), which take it below this layer.
#pragma once

#include "app/git_ops/diff_scope.h"

namespace kelvane::workspace {

using git_ops::DiffScope;

}  // namespace kelvane::workspace
