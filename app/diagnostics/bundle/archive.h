// BundleWriter: the zip archive of a diagnostics bundle, written entry by entry, each entry's
// size and SHA-256 recorded for the manifest, which `finish` writes last.
//
// The archive is built inside the export's private folder (owner-only) and only moved to its
// place, readable by its owner alone (0600), once it is complete: a half-written archive is
// never seen at the final path, and the bundle is never readable by other users. Every stored
// file is first copied into that folder while its digest is taken, so the bytes stored are
// exactly the bytes hashed even when the source grows meanwhile.
//
//   VINTREL_TRY(BundleWriter writer, BundleWriter::create(archive, private_dir));
//   VINTREL_TRY_VOID(writer.add_bytes("about.txt", text, text.size(), false));
//   VINTREL_TRY(std::uint64_t size, std::move(writer).finish(manifest_json));
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/result.h"

struct zip;

namespace kelvane::diagnostics {

// One archive entry as the manifest lists it.
struct FileEntry {
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t source_bytes = 0;
  bool truncated = false;
  std::string sha256;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// A path as messages show it: its bytes read as UTF-8, invalid sequences replaced.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The archive file's mode.
inline constexpr unsigned kArchiveMode = 0600;
// Files are copied into the private folder in pieces of this size.
inline constexpr std::size_t kCopyChunkBytes = 262144;

class BundleWriter {
 public:
  // An empty archive to be finished at `archive`, built in `private_dir` (which the caller made
  // owner-only and removes afterwards).
  [[nodiscard]] static vintrel::Result<BundleWriter, std::string>
  create(const std::filesystem::path& archive, const std::filesystem::path& private_dir);

  BundleWriter(BundleWriter&&) noexcept;
  BundleWriter& operator=(BundleWriter&&) noexcept;
  ~BundleWriter();

  // The file at `source` as the entry `name`, its size and digest recorded.
  [[nodiscard]] vintrel::Result<void, std::string> add_file(std::string_view name,
                                                            const std::filesystem::path& source);
  // `data` as the entry `name`, with the source's size and whether it was cut.
  [[nodiscard]] vintrel::Result<void, std::string>
  add_bytes(std::string_view name, std::string data, std::uint64_t source_bytes, bool truncated);
  // Adds "manifest.json", completes the archive, moves it to its place; its size.
  [[nodiscard]] vintrel::Result<std::uint64_t, std::string> finish(std::string manifest) &&;

  [[nodiscard]] const std::vector<FileEntry>& entries() const { return entries_; }

 private:
  BundleWriter() = default;
  [[nodiscard]] vintrel::Result<void, std::string> add_source(std::string_view name,
                                                              const std::filesystem::path& file);
  [[nodiscard]] vintrel::Result<void, std::string> add_buffer(std::string_view name,
                                                              std::string data);

  zip* zip_ = nullptr;
  std::filesystem::path archive_;
  std::filesystem::path building_;
  std::filesystem::path private_dir_;
  std::vector<FileEntry> entries_;
  std::deque<std::string> buffers_;  // the stored texts, alive until the archive is written
  std::size_t staged_ = 0;
};

}  // namespace kelvane::diagnostics
