// Crash-safe file replacement: the one writer every part of the engine replaces a file with.
//
// `atomic_replace` writes the bytes to a fresh temporary file beside the target, gives it its
// final mode (and owner, where asked and allowed), flushes it and renames it over the target,
// then flushes the directory. A crash at any point leaves either the old file or the new one,
// never a mix; a crash before the rename may leave a temporary file behind, which
// `remove_interrupted_temp_files` removes later. Every replacement draws a fresh temporary name,
// so a file left behind never blocks a later replacement. `ReplaceBatch` replaces many files the
// same way but flushes each directory once, after all of its files have been renamed, instead of
// once per file. Beside them are the two writes that replace nothing: `overwrite_private_file`
// truncates a file in place, `append_whole` appends to one.
//
// clang-format off
//   auto written = fs::atomic_replace(dir / "mcp_tokens.json", text, {.mode = 0600});
//   if (!written) log::line("mcp", written.error().message());
//   auto saved = fs::atomic_replace(source, text, fs::existing_attributes(source));
//
//   fs::ReplaceBatch batch;
//   for (const auto& [path, text] : changes) {
//     if (auto replaced = batch.replace(path, text, fs::existing_attributes(path)); !replaced) ...
//   }
//   if (auto synced = batch.commit(); !synced) report(synced.error().first_target, ...);
// clang-format on
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "engine/toolkit/result.h"

namespace vintrel::capabilities::fs {

// A failed file-system step: which step and on what (`context`), and the operating system's error
// (`cause`; empty when `context` already holds the error's text).
struct FsError {
  std::string context;
  std::error_code cause;

  // "context: cause", or the context alone.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const FsError&, const FsError&) = default;
};

// What a replaced file is left with.
struct FileAttributes {
  // Exactly these permission bits (not reduced by the umask); absent: 0666 reduced by the umask,
  // as a plain create gives.
  std::optional<std::uint32_t> mode{};
  struct Owner {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    friend bool operator==(const Owner&, const Owner&) = default;
  };
  // The owner to keep; absent: the writer's. Keeping another user's ownership needs privileges a
  // user process usually lacks; the file is then the writer's, as any editor that saves by
  // renaming leaves it, and that is not an error.
  std::optional<Owner> owner{};

  friend bool operator==(const FileAttributes&, const FileAttributes&) = default;
};

// The mode and owner of the regular file at `target`, to keep across a replacement; nothing when
// there is no such file (a new file takes the umask's mode).
[[nodiscard]] FileAttributes existing_attributes(const std::filesystem::path& target);

// Replaces `target` with `bytes`, leaving it with `attributes`. Creates missing parent
// directories. A failure to flush the directory after the rename is reported: the new content is
// then in place but not known to survive a crash.
[[nodiscard]] Result<void, FsError> atomic_replace(const std::filesystem::path& target,
                                                   std::string_view bytes,
                                                   const FileAttributes& attributes);

// Replaces files as `atomic_replace` does, leaving the directory flushes to `commit`, which
// flushes each directory once. A replaced file is in place as soon as `replace` returns, with its
// content on the disk; its directory entry is known to survive a crash only once `commit` has
// succeeded. A batch dropped without `commit` commits on its way out and ignores the outcome, so an
// early return never leaves a rename unflushed.
class ReplaceBatch {
 public:
  // Flushes one directory to the disk.
  using SyncDir = std::function<Result<void, FsError>(const std::filesystem::path& dir)>;

  // A directory that could not be flushed: the first target replaced into it, and why.
  struct SyncFailure {
    std::filesystem::path first_target;
    FsError error;

    friend bool operator==(const SyncFailure&, const SyncFailure&) = default;
  };

  // Flushes with fsync(2), failing with "atomic_write: open parent dir {dir}" or "atomic_write:
  // fsync parent {dir}" and the system's error, the texts `atomic_replace` reports.
  ReplaceBatch();
  // Flushes with `sync_dir` instead (tests watch the flushes through it).
  explicit ReplaceBatch(SyncDir sync_dir);
  ReplaceBatch(const ReplaceBatch&) = delete;
  ReplaceBatch& operator=(const ReplaceBatch&) = delete;
  ~ReplaceBatch();

  // `atomic_replace` of `target` without the directory flush.
  [[nodiscard]] Result<void, FsError> replace(const std::filesystem::path& target,
                                              std::string_view bytes,
                                              const FileAttributes& attributes);
  // Flushes every directory replaced into since the last commit, once each, in the order of their
  // first replacement. Every directory is tried; the first that fails is reported.
  [[nodiscard]] Result<void, SyncFailure> commit();

 private:
  struct Pending {
    std::filesystem::path dir;
    std::filesystem::path first_target;
  };

  SyncDir sync_dir_;
  std::vector<Pending> pending_;
  std::unordered_set<std::string> pending_dirs_;  // the `dir`s of `pending_`
};

// Removes from `dir` the temporary files that replacements interrupted before their rename left
// behind: regular files owned by this process's user, named exactly as the replacement names them,
// last written before `written_before`. Anything else stays: symbolic links (the folder itself
// too, which is then not read), other names, other users' files, subfolders, and a file written
// since, which may be a concurrent writer's. Returns how many files were removed; a missing
// folder has none. Fails on a folder that cannot be read, or, once every file has been tried, with
// the first file that could not be removed.
[[nodiscard]] Result<std::size_t, FsError>
remove_interrupted_temp_files(const std::filesystem::path& dir,
                              std::chrono::system_clock::time_point written_before);

// Writes `bytes` over `target` in place, for files a crash may lose or cut (wire dumps, spilled
// tool outputs): creates it, or truncates the file that is there, and leaves it readable and
// writable by its owner only (0600, a file that existed with another mode too). A symbolic link
// at `target` is refused, never followed. The parent directory must exist.
[[nodiscard]] Result<void, FsError> overwrite_private_file(const std::filesystem::path& target,
                                                           std::string_view bytes);

// Appends `bytes` to `target` in one write with O_APPEND, so that concurrent appenders (other
// threads, other processes) interleave whole records at worst. A missing file is created with
// the permission bits `mode` (reduced by the umask); an existing file keeps its own. The parent
// directory must exist.
[[nodiscard]] Result<void, FsError> append_whole(const std::filesystem::path& target,
                                                 std::string_view bytes, std::uint32_t mode);

}  // namespace vintrel::capabilities::fs
