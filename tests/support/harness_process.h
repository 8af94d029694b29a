// The JSON-lines IPC harness program as a child process with pipes on both ends: the test writes
// calls and reads answer lines with a generous limit, so a broken harness fails the test instead
// of hanging it.
//
//   Harness harness({test_paths::kIpcHarness}, {"HOME=" + home}, dir);
//   const auto ready = harness.next();             // {"ready": {...}}
//   harness.send(Json{{"id", 1}, {"cmd", "app_data_path"}});
//   const auto answer = harness.next();            // {"id": 1, "ok": true, "result": ...}
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace kelvane::testing {

// The environment of a harness whose home is `home` (created) below `dir`: a login shell that
// prints no variable, so nothing of the machine's profile takes part and the probe answers at
// once, and a `PATH` of the empty folder "bin" below `dir`.
inline std::vector<std::string> quiet_harness_environment(const TempDir& dir,
                                                          const std::filesystem::path& home) {
  const std::filesystem::path shell =
      dir.write("shell.sh", "#!/bin/sh\nprintf '__KELVANE_ENV_START__\\n__KELVANE_ENV_END__'\n");
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(dir.path() / "bin");
  std::vector<std::string> env = {"HOME=" + home.string(), "SHELL=" + shell.string(),
                                  "PATH=" + (dir.path() / "bin").string()};
  // A sanitizer build's harness keeps the test's sanitizer settings (its leak suppressions).
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// A harness with pipes on both ends; the test writes calls and reads lines with a generous limit,
// so a broken harness fails the test instead of hanging it.
class Harness {
 public:
  Harness(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::filesystem::path& cwd) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      std::vector<char*> vars;
      for (const auto& var : env) vars.push_back(const_cast<char*>(var.c_str()));
      vars.push_back(nullptr);
      ::execve(args[0], args.data(), vars.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  ~Harness() {
    close_input();
    if (pid_ > 0) (void)wait();
    ::close(from_);
  }

  void send(const vintrel::json::Json& call) const {
    const std::string line = vintrel::json::dump(call) + "\n";
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  std::optional<vintrel::json::Json> next() {
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        auto parsed = vintrel::json::parse_strict(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        if (!parsed) return std::nullopt;
        return std::move(parsed).value();
      }
      pollfd ready{from_, POLLIN, 0};
      if (::poll(&ready, 1, 30000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::read(from_, chunk, sizeof(chunk));
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  // Ends the harness as a crash would: SIGKILL, no exit sequence.
  void kill() const { ::kill(pid_, SIGKILL); }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace kelvane::testing
