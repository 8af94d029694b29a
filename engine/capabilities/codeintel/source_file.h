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

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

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

// Memory that one thread reads file after file into, grown as needed and never cleared, so a
// search of many files neither allocates nor zeroes for each of them.
class ReadBuffer {
 public:
  // At least `size` bytes; earlier contents are not kept.
  [[nodiscard]] char* reserve(std::size_t size);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// `read_source_file` into `buffer`: the bytes stay valid until the buffer's next use.
[[nodiscard]] Result<std::string_view, SourceReadError>
read_source_file(const std::filesystem::path& path, std::uint64_t max_bytes, ReadBuffer& buffer);

}  // namespace vintrel::codeintel
