// One piece of work on a thread of its own with a stack of a given size, waited for.
//
// Creating the application context walks a large compiled-in table and needs more stack than a
// default thread may have; it runs on a dedicated 8 MiB thread that the caller joins, so the
// result is handed over complete. A fatal error of the work (an exception escaping it) is recorded
// there by the fatal-error recorder like any other and reported back instead of ending the process
// from that thread.
//
//   auto ran = gui::run_with_stack(gui::kContextStackBytes, [&] { context = create_context(); });
//   if (ran == gui::StackRun::ThreadNotCreated) crash_log::fatal(gui::kNoContextThread);
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace kelvane::gui {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kNoContextThread = "unable to create thread with 8MiB stack";

enum class StackRun {
  Finished,          // the work returned
  Failed,            // the work raised a fatal error, already recorded on its thread
  ThreadNotCreated,  // the operating system refused the thread
};

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it.
[[nodiscard]] StackRun run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace kelvane::gui
