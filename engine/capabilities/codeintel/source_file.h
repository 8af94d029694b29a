// read_source_file: the whole of one regular file, for the code index and the code-intelligence
// tools.
//
// The path may have been replaced since a walk saw a regular file there: opening without waiting
// means a FIFO put there cannot hold the reader, and reading no more than the size the open file
// has means a file that keeps growing cannot make it read without end.
//
// clang-format off
//   auto text = read_source_file(path, /*max_bytes=*/8 << 20);
//   if (!text && text.error().too_large) ...  // over the limit: nothing was read
//   if (!text) return text.error().message;   // "No such file or directory", "Is a directory"
// clang-format on
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "engine/toolkit/result.h"

namespace vintrel::codeintel {

struct SourceReadError {
  std::string message;     // the operating system's text
  bool too_large = false;  // the file holds more than the limit; nothing was read
};

// The bytes of the regular file at `path` (not checked as UTF-8). Fails for a file that cannot
// be opened or read, one that is not a regular file, and one of more than `max_bytes` bytes.
[[nodiscard]] Result<std::string, SourceReadError>
read_source_file(const std::filesystem::path& path,
                 std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

}  // namespace vintrel::codeintel
