// The user-level memory files behind the desktop's memory settings screen: "memory.md" and
// "VINTREL.md" (the user's global instructions) in the application data directory, loaded and
// saved together. Errors are texts ready to show to the user.
//
//   auto files = load_user_memory_files();           // both flags false on a fresh machine
//   auto saved = save_user_memory_files(memory, instructions);
//   if (!saved) show(saved.error());                 // "写入 … 失败：…"
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::memory {

struct GlobalMemory {
  std::string memory_path;
  bool memory_exists = false;
  std::string memory_content;
  std::string instructions_path;
  bool instructions_exists = false;
  std::string instructions_content;
  friend bool operator==(const GlobalMemory&, const GlobalMemory&) = default;
};

// The settings screen's object, keys in field order.
[[nodiscard]] json::Json to_json(const GlobalMemory& memory);

struct OptionalFile {
  bool exists = false;
  std::string text;
  friend bool operator==(const OptionalFile&, const OptionalFile&) = default;
};

// Replaces `path` with `bytes` through `capabilities::fs::atomic_replace`, keeping its mode; the
// error is the memory's "write failed" text. The temporary file never outlives a failure.
[[nodiscard]] Result<void, std::string> replace_memory_file(const std::filesystem::path& path,
                                                            std::string_view bytes);
// The file as UTF-8 text; a missing file is `exists` false.
[[nodiscard]] Result<OptionalFile, std::string> read_optional(const std::filesystem::path& path);

[[nodiscard]] Result<GlobalMemory, std::string> load_user_memory_files();
// Writes "memory.md", then "VINTREL.md"; the second is not written when the first fails.
[[nodiscard]] Result<void, std::string> save_user_memory_files(std::string_view memory,
                                                               std::string_view instructions);

}  // namespace vintrel::memory
