// The gitignore-aware directory walk behind file listings and content searches.
//
// From a starting directory the walk reports every regular file below it, leaving out what the
// ignore rules of dir_ignore.h leave out (hidden names, ".gitignore", ".ignore", the repository's
// exclude file, the global excludes file, the ignore files of parent directories) and pruning the
// directories that `skip_dir` names. Symbolic links are never followed into directories; a link to
// a regular file counts as a file. Entries that cannot be read are passed over. A starting path
// that is itself a file gives that file; the starting path is never filtered.
//
// The order is depth first, each directory's entries in the order the file system lists them, a
// subdirectory's files reported where the subdirectory is listed (`walk_entries` also reports the
// subdirectory itself there). It is the same whatever the
// number of threads: several threads read directories ahead, and the files are handed out on the
// calling thread in that order.
//
//   walker::WalkOptions options;
//   options.skip_dir = [](std::string_view name) { return name == "node_modules"; };
//   for (std::string_view file : walker::list_paths("/repo", options, cancel).views()) index(file);
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/search/dir_ignore.h"
#include "engine/capabilities/search/path_list.h"
#include "engine/toolkit/cancel.h"

namespace vintrel::search::walker {

struct WalkOptions {
  ignore::IgnoreOptions ignore;
  // True for a directory name (valid UTF-8 only) that prunes the directory and all below it.
  // Called from the walking threads; must be safe to call concurrently.
  std::function<bool(std::string_view)> skip_dir;
  // A symbolic link to a regular file counts as a file; false leaves every link out.
  bool link_files = true;
  // With `link_files`, every symbolic link counts as a file, whatever it points to (its target is
  // not looked at): the way git lists a work tree's files.
  bool any_link = false;
  // Threads reading directories at once in `walk_files`, `list_paths` and `list_files`; 1 walks
  // on the calling thread alone.
  std::size_t threads = 1;
};

// Calls `visit` on the calling thread with the path of each regular file, in walk order, until it
// returns false; `path` is valid during the call only. The token is checked before each entry;
// once cancelled the walk ends quietly. Paths are the starting path joined with the entries'
// names. With more than one thread, helpers read the directories ahead of the calling thread.
void walk_files(const std::filesystem::path& start, const WalkOptions& options,
                const CancellationToken& cancel,
                const std::function<bool(std::string_view path)>& visit);

// A file as the walk found it: its path, and the open directory that holds it with its name
// there. Opening the name relative to the directory spares the kernel a walk along the whole path.
// Where the walk holds no directory open, `dir_fd` is AT_FDCWD and `name` the path. All three are
// valid during the visit only.
struct FoundFile {
  std::string_view path;
  int dir_fd;
  const char* name;  // NUL-terminated
  // Listed as a regular file in a directory of a local disk or memory file system, where a read
  // that brings less than it asked for has reached the end of the file. Elsewhere (network and
  // user-space file systems, /proc) only a read that brings nothing says so.
  bool short_read_ends = false;
};

// `walk_files` that hands out each file as a `FoundFile`.
void walk_files_at(const std::filesystem::path& start, const WalkOptions& options,
                   const CancellationToken& cancel,
                   const std::function<bool(const FoundFile& file)>& visit);

// `walk_files` on the calling thread alone (`options.threads` is not looked at), each path handed
// over as a string of its own.
void for_each_file(const std::filesystem::path& start, const WalkOptions& options,
                   const CancellationToken& cancel,
                   const std::function<bool(std::string&& path)>& visit);

enum class EntryKind : unsigned char { File, Directory };

// `walk_files` that also reports directories: each directory the ignore rules keep, before what
// lies below it, and each that `skip_dir` prunes (reported, never entered). The starting directory
// itself is not reported. For listings that show folders beside files (quick open).
void walk_entries(const std::filesystem::path& start, const WalkOptions& options,
                  const CancellationToken& cancel,
                  const std::function<bool(std::string_view path, EntryKind kind)>& visit);

// Every regular file, in walk order. After cancellation, the files found so far.
[[nodiscard]] PathList list_paths(const std::filesystem::path& start, const WalkOptions& options,
                                  const CancellationToken& cancel);

// `list_paths` as a vector of paths.
[[nodiscard]] std::vector<std::filesystem::path> list_files(const std::filesystem::path& start,
                                                            const WalkOptions& options,
                                                            const CancellationToken& cancel);

// The number of threads a parallel walk or search uses on this machine.
[[nodiscard]] std::size_t default_threads();

}  // namespace vintrel::search::walker
