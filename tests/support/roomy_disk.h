// plenty_of_disk: a free-space probe that always reports a file system with room to spare.
//
// The rewind store captures nothing while its file system is below the disk floor, so a test
// that captures takes this probe instead of the machine's own free space, which another build on
// the same disk can use up while the test runs.
//
//   vintrel::session::CheckpointOptions options;
//   options.available_space = kelvane::testing::plenty_of_disk;
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kelvane::testing {

inline constexpr std::uint64_t kPlentyOfDisk = std::uint64_t{1} << 40;

inline std::optional<std::uint64_t> plenty_of_disk(const std::filesystem::path&) {
  return kPlentyOfDisk;
}

}  // namespace kelvane::testing
