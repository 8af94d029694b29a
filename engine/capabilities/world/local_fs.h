// LocalFs: the `FileSystem` of this machine's disk, with optional confinement.
//
// The default `LocalFs` (no root) passes paths to the disk exactly as the tools give them; the
// tools resolve paths and apply workspace policy themselves. Given a root, it confines reads and
// writes to that root (or only writes, with `fence_writes_only`); `write_roots` admit writes
// elsewhere; `read_only` refuses every write, root or not.
//
// The fence compares canonical paths: `.` and `..` are resolved, and symbolic links are followed
// (also links whose target does not exist yet), before a path is tested against the root, so
// neither `..` nor a link can lead outside. A path whose `..` climbs out of a part that does not
// exist is refused ("path has no file name"), since nothing says where it would lead.
//
//   LocalFs fs;                                         // unconfined
//   LocalFs fenced({.root = workspace, .read_only = true});
//   auto bytes = fenced.read_bytes("src/main.cpp");     // read below the root
//   fenced.write_bytes("a.txt", "x");                   // Denied "this filesystem world is
//   read-only"
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/capabilities/world/world.h"

namespace vintrel::world {

class LocalFs final : public FileSystem {
 public:
  struct Options {
    std::optional<std::filesystem::path> root{};       // absent: unconfined
    std::vector<std::filesystem::path> write_roots{};  // writes are also allowed below these
    bool read_only = false;
    bool fence_writes_only = false;  // with a root: reads are not confined, only writes
  };

  LocalFs() = default;
  explicit LocalFs(Options options) : options_(std::move(options)) {}

  const std::optional<std::filesystem::path>& configured_root() const { return options_.root; }
  const std::vector<std::filesystem::path>& write_roots() const { return options_.write_roots; }
  bool read_only() const { return options_.read_only; }
  bool fence_writes_only() const { return options_.fence_writes_only; }

  Result<std::string, FsError> read_bytes(const std::filesystem::path& path) const override;
  Result<std::string, FsError> read_bytes_within(const std::filesystem::path& path,
                                                 const ReadBounds& bounds) const override;
  // `read_text` of each path, a few files to a pool job and the jobs side by side.
  std::vector<Result<std::string, FsError>>
  read_texts(std::span<const std::filesystem::path> paths) const override;
  std::vector<Result<FileInfo, FsError>>
  infos(std::span<const std::filesystem::path> paths) const override;
  // Creates missing parent directories, writes a temporary file beside the target, flushes it to
  // the disk and renames it over the target. A target that exists but is not a regular file (a
  // device, a pipe) is written in place, since renaming over it would remove it.
  Result<void, FsError> write_bytes(const std::filesystem::path& path,
                                    std::string_view bytes) const override;
  // `write_bytes` of each file, with one directory flush per directory, after all of its files.
  Result<void, WriteFilesError> write_files(std::span<const FileWrite> writes) const override;
  Result<void, FsError> create_dir_all(const std::filesystem::path& path) const override;
  // Sorted by path; an error while reading entries ends the list quietly.
  Result<std::vector<DirEntry>, FsError> list(const std::filesystem::path& path) const override;
  Result<FileInfo, FsError> info(const std::filesystem::path& path) const override;
  Result<std::filesystem::path, FsError>
  canonicalize(const std::filesystem::path& path) const override;
  Result<PathList, FsError> walk(const std::filesystem::path& path, DirPredicate skip_dir,
                                 const CancellationToken& cancel) const override;
  Result<SearchResult, FsError> search(const std::filesystem::path& path,
                                       const SearchQuery& query) const override;

  // The path a read of `path` touches, after the fence.
  Result<std::filesystem::path, FsError> resolve_read(const std::filesystem::path& path) const;
  // The path a write of `path` touches, after the read-only rule and the fence.
  Result<std::filesystem::path, FsError> resolve_write(const std::filesystem::path& path) const;

 private:
  Options options_;
};

// The canonical form of a path that may not exist yet: the existing part with every link and
// `..` resolved, followed by the missing part (its `.` components dropped). A link whose target
// is missing is followed too. Fails with `Denied` "path has no resolvable ancestor" for an empty
// path, `Denied` "path has no file name" for a `..` below a missing component, and `Io` when a
// link cannot be read or links nest too deeply. A relative path is taken from this process's
// working directory.
[[nodiscard]] Result<std::filesystem::path, FsError>
canonicalize_lenient(const std::filesystem::path& path);

// True when `path` is `root` or lies below it, compared component by component (so /r2 is not
// below /r).
[[nodiscard]] bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace vintrel::world
