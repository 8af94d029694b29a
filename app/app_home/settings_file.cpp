#include "app/app_home/settings_file.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "engine/capabilities/fs.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::settings_file {

namespace stdfs = std::filesystem;

std::optional<std::string> read_text(const stdfs::path& file) {
  // A folder in the file's place opens as a stream whose first read throws.
  std::error_code failed;
  if (!stdfs::is_regular_file(file, failed) || failed) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The file's buffer throws when a read fails part-way (an I/O error): that is a read that
  // failed, like any other.
  try {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return content;
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

stdfs::path corrupt_path(const stdfs::path& file) {
  stdfs::path aside = file;
  aside += kCorruptSuffix;
  return aside;
}

vintrel::Result<void, std::string> replace(const stdfs::path& file, std::string_view text,
                                           const std::function<bool(std::string_view)>& readable) {
  std::error_code failed;
  const stdfs::path folder = file.parent_path();
  stdfs::create_directories(folder, failed);
  if (failed) return vintrel::Err(failed.message());
  // The folder holds keys and tokens: nobody but its owner may list or enter it.
  stdfs::permissions(folder, kFolderPerms, stdfs::perm_options::replace, failed);
  if (failed) return vintrel::Err(failed.message());

  // Bytes that cannot be read, or that the reader would refuse, may still be the user's only copy
  // of a key: they are kept aside rather than overwritten.
  std::error_code absent;
  if (stdfs::is_regular_file(stdfs::symlink_status(file, absent)) && !absent) {
    const std::optional<std::string> old = read_text(file);
    if (!old || !(vintrel::utf8::is_valid(*old) && readable(*old))) {
      stdfs::rename(file, corrupt_path(file), failed);
      if (failed) return vintrel::Err(failed.message());
    }
  }
  auto written = vintrel::capabilities::fs::atomic_replace(file, text, {.mode = kFileMode});
  if (!written) return vintrel::Err(written.error().message());
  return {};
}

}  // namespace kelvane::settings_file
