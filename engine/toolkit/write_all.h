// write_all: writes a whole buffer to a file descriptor, through interrupted and short writes.
//
// Every writer of a buffer to a descriptor calls it (files, pipes, standard error), so that an
// EINTR or a short write is handled one way everywhere. It is async-signal-safe: it calls only
// write(2) and allocates nothing, so a signal handler or a child between fork and exec may call
// it too.
//
//   if (auto written = write_all(fd.get(), bytes); !written) {
//     return Err(std::error_code(written.error(), std::system_category()));
//   }
#pragma once

#include <string_view>

#include "engine/toolkit/result.h"

namespace vintrel {

// Writes all of `bytes` to `fd`, writing again after a short write and after EINTR. The error is
// the errno of the write(2) that failed, or EIO for a write(2) that wrote nothing (which would
// otherwise repeat forever). What was written before a failure stays written.
[[nodiscard]] Result<void, int> write_all(int fd, std::string_view bytes) noexcept;

}  // namespace vintrel
