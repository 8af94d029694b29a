// Crash-safe file replacement.
//
// `atomic_write` writes the bytes to a fresh temporary file beside the target, flushes it, gives
// it its final mode and renames it over the target, then flushes the directory. A crash at any
// point leaves either the old file or the new one, never a mix; a crash before the rename may
// leave a temporary file behind.
//
//   auto written = fs::atomic_write(dir / "mcp_tokens.json", text, 0600);
//   if (!written) log::line("mcp", written.error().message());
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/kernel/result.h"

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

// Replaces `target` with `bytes`, leaving it with exactly the permission bits `mode` (not reduced
// by the umask). Creates missing parent directories.
[[nodiscard]] Result<void, FsError> atomic_write(const std::filesystem::path& target,
                                                 std::string_view bytes, std::uint32_t mode);

// Appends `bytes` to `target` in one write with O_APPEND, so that concurrent appenders (other
// threads, other processes) interleave whole records at worst. A missing file is created with
// the permission bits `mode` (reduced by the umask); an existing file keeps its own. The parent
// directory must exist.
[[nodiscard]] Result<void, FsError> append_whole(const std::filesystem::path& target,
                                                 std::string_view bytes, std::uint32_t mode);

}  // namespace vintrel::capabilities::fs
