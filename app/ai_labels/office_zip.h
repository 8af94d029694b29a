// Bounded reading and in-memory writing of ZIP packages (libzip), for labelling Office documents.
//
// Reading refuses archives whose entries would expand past `ZipLimits::max_total_bytes` or that
// have more than `max_entries` entries, so a small zip bomb cannot exhaust memory; the declared
// sizes are checked first, and no entry is read past its declared size.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/toolkit/result.h"

namespace kelvane::ai_labels {

// Why a label could not be written: a text for the user's log.
struct LabelError {
  LabelError(std::string text) : message(std::move(text)) {}  // NOLINT: implicit
  std::string message;
  friend bool operator==(const LabelError&, const LabelError&) = default;
};

struct ZipEntry {
  std::string name;
  std::string content;
};

struct ZipLimits {
  std::size_t max_total_bytes = std::size_t{64} << 20;
  std::size_t max_entries = 20000;
};

// Every entry's name and uncompressed content, in archive order.
[[nodiscard]] vintrel::Result<std::vector<ZipEntry>, LabelError>
read_zip_entries(const std::filesystem::path& file, const ZipLimits& limits = {});

// A new archive: every entry Deflate-compressed at the default level, dated 1980-01-01 00:00:00.
[[nodiscard]] vintrel::Result<std::string, LabelError>
write_zip(const std::vector<ZipEntry>& entries);

}  // namespace kelvane::ai_labels
