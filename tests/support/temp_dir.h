// TempDir: a fresh folder under the system's temporary directory, removed with everything in it
// when the fixture is dropped.
//
//   TempDir dir;
//   const auto file = dir.write("a.txt", "hello");
//   EXPECT_EQ(read_file(file), "hello");
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to `relative` below the folder, creating parent folders; returns its path.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file; the empty text when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Every regular file below `root` by its path relative to `root`, with its content; empty when
// `root` does not exist.
[[nodiscard]] std::map<std::string, std::string> files_below(const std::filesystem::path& root);

// The permission bits of `path` (with set-id and sticky bits, as 07777 masks them); none when it
// cannot be examined.
[[nodiscard]] std::optional<std::uint32_t> file_mode(const std::filesystem::path& path);

}  // namespace kelvane::testing
