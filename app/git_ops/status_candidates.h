// The paths of a work tree whose status may be other than clean, found without libgit2's
// single-threaded walk: the index entries whose file's stat data differs from what the index
// recorded (compared on several threads), the paths HEAD and the index disagree on (folders whose
// cached tree is HEAD's passed over), and the files that the index does not hold and the ignore
// rules keep (listed by the search's parallel walk). The index is read by `read_index_file`, and
// the repository is given an index in memory that holds these paths' entries as that read found
// them, so that libgit2 neither reads nor hashes the whole file again. libgit2 then judges these
// paths alone and stays the authority on every status reported.
//
// The list is a superset: a path left out is clean in libgit2's eyes too. Where that cannot be
// vouched for (conflicts, a nested repository that is no submodule, an unborn HEAD, more paths
// than a narrowed status saves, an index that `read_index_file` does not know) there is no list
// and the caller reads the whole status.
// Included by this folder's sources only.
//
//   if (auto paths = status_candidates(repository)) read_status_of(repository, *paths);
#pragma once

#include <git2.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvane::git_ops {

// Sorted, without duplicates, relative to the work tree; none when the whole status must be read.
// With a list, `repository`'s index is the one in memory: a status of the listed paths is all it
// serves.
[[nodiscard]] std::optional<std::vector<std::string>> status_candidates(git_repository* repository);

}  // namespace kelvane::git_ops
