// Reading a dev server's output pipe line by line, for its "dev-log" events.
//
// A line comes without its "\n" and a "\r" before it. A line longer than `kMaxLogLineBytes`
// comes in pieces of at most that size, cut between characters, however the pipe's reads fall:
// a server that prints without line breaks is forwarded in pieces instead of collected without
// end. A line that is not UTF-8 comes with U+FFFD in place of its bad bytes: ending the reader
// there would close the pipe, and the server's next write would fail, or kill it with SIGPIPE.
//
//   read_lines(pipe.get(), cancel, [&](std::string_view line) { emit(line); return true; });
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "engine/toolkit/cancel.h"

namespace kelvane::devserver {

// The reader's buffer of a server's output pipe.
inline constexpr std::size_t kReaderBufferBytes = 8192;
// The longest line forwarded as one "dev-log" event.
inline constexpr std::size_t kMaxLogLineBytes = 64 * 1024;

// Calls `line` with each line of the pipe `fd` until the pipe ends (the last line then comes
// without its end too), a read fails, `line` answers false, or `cancel` fires. Blocks the
// calling thread.
void read_lines(int fd, const vintrel::CancellationToken& cancel,
                const std::function<bool(std::string_view)>& line);

// Whether `line` is what an interactive shell without a terminal says about itself on its first
// lines of standard error ("bash: cannot set terminal process group (-1): ...", "bash: no job
// control in this shell"), in English or in the translation the shell uses under the process's
// locale. The dev script runs in an interactive login shell, so that the user's rc files set it
// up as their terminal does; without a terminal the shell always says so, and the notice is about
// the shell, not the server.
[[nodiscard]] bool is_shell_job_control_notice(std::string_view line);

}  // namespace kelvane::devserver
