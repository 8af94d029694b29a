/*
 * Gives a test its own folder on disk, and reads back what is there as text, as a map of a whole
 * tree or as permission bits.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace kelvane::testing {

TempDir::TempDir() {
  // `mkdtemp` overwrites the six X's in place, so the string must be writable and afterwards holds
  // the real name.
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code `remove_all` reports failure instead of throwing, which in a destructor
  // would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const {
  const std::filesystem::path target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // `out` is closed on return, so the content is flushed before the caller opens the path.
  return target;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  std::error_code error;
  if (!std::filesystem::exists(root, error)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      // With root `/t`, the file `/t/a/b.txt` gets the key `a/b.txt`.
      files[std::filesystem::relative(entry.path(), root).string()] = read_file(entry.path());
    }
  }
  return files;
}

std::optional<std::uint32_t> file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // The mask drops the file type: 0100644 becomes 0644.
  return static_cast<std::uint32_t>(info.st_mode & 07777);
}

}  // namespace kelvane::testing
