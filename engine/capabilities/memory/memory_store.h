// MemoryStore: one "memory.md" file of remembered facts and preferences, one entry per bullet
// line ("- text").
//
// Every other line (headings, prose, other bullet styles) is kept as it is. The store holds no
// cache: each operation reads the file afresh, so hand edits and other processes are seen at the
// next call.
//
//   MemoryStore store = memory_path_for_scope(dirs, "local", project);  // git-ignored
//   auto added = store.append_deduped("Prefers tabs");                  // false: already there
//   auto removed = store.remove_matching("TABS");                       // {"Prefers tabs"}
//   std::vector<std::string> entries = store.load();                    // never fails
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/capabilities/product_dirs.h"
#include "engine/toolkit/result.h"

namespace vintrel::memory {

// A failed file operation: the operating system's error and its text.
struct MemoryError {
  std::error_code code;
  std::string message;
  friend bool operator==(const MemoryError&, const MemoryError&) = default;
};

// `load` reads at most this many bytes from the end of a larger file.
inline constexpr std::size_t kMaxLoadBytes = 65'536;

class MemoryStore;

// A store shown by `for_display` under its label.
using LabelledStore = std::pair<std::string, MemoryStore>;

class MemoryStore {
 public:
  // The store of `path`, not kept out of git.
  explicit MemoryStore(std::filesystem::path path) : path_(std::move(path)) {}
  // dir/"local"/"memory.md", kept out of git by the first `append`.
  [[nodiscard]] static MemoryStore local(const std::filesystem::path& dir);

  const std::filesystem::path& path() const { return path_; }
  bool ensure_gitignored() const { return ensure_gitignored_; }

  // The entry texts in file order; a missing or unreadable file has none. Only the last
  // `kMaxLoadBytes` of a larger file are read, from its first full line on.
  [[nodiscard]] std::vector<std::string> load() const;
  // The whole file; a missing file gives the empty text.
  [[nodiscard]] Result<std::string, MemoryError> full_text() const;
  // Adds "- {entry}" (trimmed) on a line of its own at the end, creating the file and its
  // directories when missing.
  [[nodiscard]] Result<void, MemoryError> append(std::string_view entry) const;
  // `append` unless an entry equal to it ignoring ASCII case exists; true when appended.
  [[nodiscard]] Result<bool, MemoryError> append_deduped(std::string_view entry) const;
  // Drops every entry whose line contains `text` ignoring case and returns their texts. The file
  // is replaced whole (a reader or a crash sees the old file or the new one), and only when
  // something was removed.
  [[nodiscard]] Result<std::vector<std::string>, MemoryError>
  remove_matching(std::string_view text) const;

  // "## {path}\n\n[{label}]\n{text}" per store with text, joined by blank lines.
  [[nodiscard]] static Result<std::string, MemoryError>
  for_display(const std::vector<LabelledStore>& stores);

 private:
  MemoryStore(std::filesystem::path path, bool ensure_gitignored)
      : path_(std::move(path)), ensure_gitignored_(ensure_gitignored) {}
  [[nodiscard]] Result<void, MemoryError> ignore_in_git() const;

  std::filesystem::path path_;
  bool ensure_gitignored_ = false;
};

// The store a scope names: "local" is project/.vintrel/local/memory.md (git-ignored), "global" the
// engine home's memory.md, anything else project/.vintrel/memory.md. Compared exactly.
[[nodiscard]] MemoryStore memory_path_for_scope(const capabilities::ProductDirs& dirs,
                                                std::string_view scope,
                                                const std::filesystem::path& project_dir);

}  // namespace vintrel::memory
