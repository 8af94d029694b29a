// SingleInstance: one running application per app data folder; a second launch hands over.
//
// The first launch holds an exclusive `flock` on "single-instance.lock" in the app data folder for
// as long as it runs, and listens on the Unix socket "single-instance.sock" beside it. A later
// launch finds the lock taken, connects to the socket, sends its argument list and working
// directory as one JSON line and waits for the first instance to acknowledge them; then it ends.
// The lock, not the socket, decides who is first: a socket left behind by a crashed instance is
// removed by the next first instance, and a lock dies with its process.
//
//   auto claim = SingleInstance::claim(app_data_dir, {argv, cwd}, [&](SecondLaunch launch) {
//     post_to_main_loop(std::move(launch));
//   });
//   if (!claim) fatal(claim.error());
//   if (!claim->instance) return 0;  // handed over to the running instance
//
// The handler runs on the listener thread, once per second launch, after that launch has been
// acknowledged: it must not wait for the main thread. Plain POSIX, shared by every platform, but
// for a folder deeper than a socket's name holds (107 bytes): its socket is named through a
// descriptor of the folder, as Linux's /proc/self/fd/N/single-instance.sock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::platform {

inline constexpr const char* kSingleInstanceLock = "single-instance.lock";
inline constexpr const char* kSingleInstanceSocket = "single-instance.sock";

// A launch's argument list (program path first) and working directory (none when unreadable).
// Texts travel as UTF-8; bytes that are not are replaced by U+FFFD.
struct SecondLaunch {
  std::vector<std::string> args;
  std::optional<std::string> cwd;

  friend bool operator==(const SecondLaunch&, const SecondLaunch&) = default;
};

// {"args": [...], "cwd": text or null}, and back; reading refuses anything else.
[[nodiscard]] vintrel::json::Json to_json(const SecondLaunch& launch);
[[nodiscard]] vintrel::Result<SecondLaunch, std::string>
second_launch_from_json(const vintrel::json::Json& value);

// This process's own arguments and working directory.
[[nodiscard]] SecondLaunch this_launch(int argc, const char* const* argv);

class SingleInstance {
 public:
  using Handler = std::function<void(SecondLaunch)>;

  // `instance` is null when the launch was handed over to the instance that runs already.
  struct Claim {
    std::unique_ptr<SingleInstance> instance;
  };

  // Takes the lock in `folder` (created when missing) or hands `self` over. Fails when the lock
  // or socket cannot be set up, or when the running instance does not take the hand-over.
  [[nodiscard]] static vintrel::Result<Claim, std::string>
  claim(const std::filesystem::path& folder, const SecondLaunch& self, Handler on_second_launch);

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Stops listening, removes the socket and releases the lock.
  ~SingleInstance();

 private:
  SingleInstance(int lock_fd, int listen_fd, int wake_read, int wake_write,
                 std::filesystem::path socket_path, Handler handler);
  void serve();

  int lock_fd_;
  int listen_fd_;
  int wake_read_;
  int wake_write_;
  std::filesystem::path socket_path_;
  Handler handler_;
  std::thread listener_;
};

}  // namespace kelvane::platform
