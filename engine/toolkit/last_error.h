// last_error: the errno of the system call that just failed, as a std::error_code.
//
//   UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (!fd) return Err(last_error());
#pragma once

#include <cerrno>
#include <system_error>

namespace vintrel {

// Read right after the failing call: any later call may overwrite errno.
[[nodiscard]] inline std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace vintrel
