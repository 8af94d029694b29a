// The terminals of the front end's terminal panel: one pseudo-terminal running the user's login
// shell per terminal id, which the front end chooses.
//
// `TerminalManager::create` opens a pseudo-terminal, starts the user's shell (`login_shell`,
// user_account.h) on it with "-l" in a new session whose controlling terminal it is, with the
// application's environment plus `TERM`="xterm-256color" and `COLORTERM`="truecolor", and starts
// two threads for it:
//
// - the reader waits on the terminal (never blocking anyone else), reads what the shell prints
//   into a buffer of at most `kMaxOutputEventBytes`, and writes typed input that did not fit into
//   the terminal at once;
// - the pump sends the buffer as one "terminal-output" event (the bytes in Base64) once the
//   coalescing window `kOutputWindow` has passed since its first byte, or at once when it is
//   full. Events handed to the windows and not yet delivered are bounded by
//   `kMaxOutputInFlightBytes`: past it the pump waits, the reader stops reading, and the shell
//   blocks in its writes, so a program that prints without end costs no memory.
//
// When the output ends (the shell and everything holding the terminal have gone) the terminal is
// removed and "terminal-exit" follows once. Closing it, and dropping the manager, end every
// process of the terminal's session (its shell, and every job of it in whatever process group),
// and the terminal's own "terminal-exit" follows. A terminal's processes never outlive it.
//
//   auto terminals = std::make_unique<TerminalManager>(std::make_shared<WindowEvents>(platform));
//   terminals->create("t1", "/home/ada/app", 80, 24);
//   terminals->write("t1", "ls\r");
//   terminals->close("t1");
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/i18n/texts.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::terminal {

inline constexpr vintrel::i18n::UiText kTerminalNotFound{vintrel::i18n::TextKey::TerminalNotFound};

// The largest read of the terminal, and the most output one event carries.
inline constexpr std::size_t kReadBytes = 8192;
inline constexpr std::size_t kMaxOutputEventBytes = 64 * 1024;
// Output handed to the windows and not yet delivered, per terminal.
inline constexpr std::size_t kMaxOutputInFlightBytes = 4 * kMaxOutputEventBytes;
// Typed input not yet taken by the terminal, per terminal; a write past it fails.
inline constexpr std::size_t kMaxQueuedInputBytes = 1024 * 1024;
// The coalescing window of the session events: output arriving within it goes out as one event.
inline constexpr std::chrono::milliseconds kOutputWindow{16};

// Opens terminals: the one operation the terminal command's scope check hands on.
class TerminalOpener {
 public:
  virtual ~TerminalOpener() = default;

  // Opens terminal `id` (nothing when it is open already) in `working_dir` when that is an
  // existing folder, else in the home folder, at least 1 x 1 in size.
  [[nodiscard]] virtual vintrel::Result<void, std::string>
  create(std::string_view id, const std::optional<std::string>& working_dir, std::uint16_t cols,
         std::uint16_t rows) = 0;
};

// Where the terminals' events go: every window of the application.
class TerminalEvents {
 public:
  virtual ~TerminalEvents() = default;
  // Hands one event to the windows without waiting for them; any thread.
  virtual void emit(std::string_view name, const vintrel::json::Json& payload) = 0;
  // Runs `done` (on any thread) once every event emitted before this call has been delivered.
  virtual void after_delivery(std::function<void()> done) = 0;
};

class TerminalManager : public TerminalOpener {
 public:
  explicit TerminalManager(std::shared_ptr<TerminalEvents> events,
                           const vintrel::Clock& clock = vintrel::Clock::real());
  // Closes every terminal.
  ~TerminalManager() override;
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;

  vintrel::Result<void, std::string> create(std::string_view id,
                                            const std::optional<std::string>& working_dir,
                                            std::uint16_t cols, std::uint16_t rows) override;
  // Sends the bytes of `data` to the shell's input; what the terminal does not take at once is
  // queued (at most `kMaxQueuedInputBytes`) and written as it does.
  vintrel::Result<void, std::string> write(std::string_view id, std::string_view data);
  // Sets the terminal's size, each side at least 1.
  vintrel::Result<void, std::string> resize(std::string_view id, std::uint16_t cols,
                                            std::uint16_t rows);
  // Removes the terminal and ends its processes; an id that is not open succeeds.
  vintrel::Result<void, std::string> close(std::string_view id);
  // Closes every terminal: at the program's exit.
  void close_all();

  // The process id of the shell of `id` (its session's and process group's id), while it is open.
  [[nodiscard]] std::optional<int> shell_pid(std::string_view id) const;

 private:
  class Terminal;

  // The pump of `terminal` saw the end of its output: it leaves the map, unless it already has.
  void retire(const Terminal* terminal);
  // Drops the terminals whose output has ended.
  void sweep();

  std::shared_ptr<TerminalEvents> events_;
  const vintrel::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Terminal>, std::less<>> open_;
  std::vector<std::unique_ptr<Terminal>> ended_;
};

// The live (not yet ended) members of session `sid`: process ids with their process groups.
struct SessionMember {
  int pid = 0;
  int pgid = 0;
};
[[nodiscard]] std::vector<SessionMember> session_members(int sid);

// Kills every process group that has a live member in session `sid`, until none has.
void end_session(int sid);

}  // namespace kelvane::terminal
