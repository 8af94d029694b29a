// LocalFsDecorator: the local file system, unconfined, for tests that change one operation of it
// (a write that fails, a hook after a read) and keep the rest real.
//
//   class FailingWrites final : public LocalFsDecorator {
//     Result<void, world::FsError> write_bytes(const std::filesystem::path&,
//                                              std::string_view) const override {
//       return Err(world::FsError::io("disk full"));
//     }
//   };
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/capabilities/world/local_fs.h"

namespace kelvane::testing {

// Passes each file operation to a real LocalFs member, so a test subclass overrides the one
// operation it wants to change and inherits the real behaviour of the rest. Arguments and results
// go through unaltered, errors included. Each method calls the member directly and not a sibling
// of this class, so an override changes only calls made to that operation on the decorator:
// replacing read_bytes leaves read_bytes_within and search reading the real files.
class LocalFsDecorator : public vintrel::world::FileSystem {
 public:
  vintrel::Result<std::string, vintrel::world::FsError>
  read_bytes(const std::filesystem::path& path) const override {
    return local_.read_bytes(path);
  }
  vintrel::Result<std::string, vintrel::world::FsError>
  read_bytes_within(const std::filesystem::path& path,
                    const vintrel::world::ReadBounds& bounds) const override {
    return local_.read_bytes_within(path, bounds);
  }
  vintrel::Result<void, vintrel::world::FsError>
  write_bytes(const std::filesystem::path& path, std::string_view bytes) const override {
    return local_.write_bytes(path, bytes);
  }
  vintrel::Result<void, vintrel::world::FsError>
  create_dir_all(const std::filesystem::path& path) const override {
    return local_.create_dir_all(path);
  }
  vintrel::Result<std::vector<vintrel::world::DirEntry>, vintrel::world::FsError>
  list(const std::filesystem::path& path) const override {
    return local_.list(path);
  }
  vintrel::Result<vintrel::world::FileInfo, vintrel::world::FsError>
  info(const std::filesystem::path& path) const override {
    return local_.info(path);
  }
  vintrel::Result<std::filesystem::path, vintrel::world::FsError>
  canonicalize(const std::filesystem::path& path) const override {
    return local_.canonicalize(path);
  }
  vintrel::Result<vintrel::world::PathList, vintrel::world::FsError>
  walk(const std::filesystem::path& path, vintrel::world::DirPredicate skip_dir,
       const vintrel::CancellationToken& cancel) const override {
    // The predicate arrives by value, so it is moved on instead of being copied a second time.
    return local_.walk(path, std::move(skip_dir), cancel);
  }
  vintrel::Result<vintrel::world::SearchResult, vintrel::world::FsError>
  search(const std::filesystem::path& path,
         const vintrel::world::SearchQuery& query) const override {
    return local_.search(path, query);
  }

 protected:
  // Protected so that an override can still do the real operation, for example
  // local_.read_bytes(path) followed by a hook.
  vintrel::world::LocalFs local_;
};

}  // namespace kelvane::testing
