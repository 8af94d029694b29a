// The permission bits of a folder entry itself, for tests of the modes the rewind store gives
// its folders and files.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace kelvane::sessions {

// The permission bits (07777) of the entry at `path`; a link is not followed, so a link where a
// folder belongs does not pass for the folder.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

}  // namespace kelvane::sessions
