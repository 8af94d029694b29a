// The telegram-test-api emulator as a node child on an ephemeral loopback port: its client user
// writes to a bot, and the test reads what the bot sent into a chat. The programs that use it give
// kTelegramTestApiDir and kTelegramEmulatorScript (kelvane_test_path).
//
//   TelegramEmulator emulator("123:abc");
//   ASSERT_TRUE(emulator.ready());
//   emulator.say(42, "private", 42, "hello");          // chat 42, from user 42
//   std::vector<std::string> sent = emulator.bot_messages(42);
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bot/channels/http_call.h"
#include "engine/toolkit/json.h"
#include "tests/support/child_program.h"
#include "tests/support/test_paths.h"

namespace kelvane::bot::testing {

// Fails the case when node or the emulator's package is missing (call it in
// ASSERT_NO_FATAL_FAILURE).
inline void require_telegram_emulator() {
  ASSERT_TRUE(kelvane::testing::find_program("node")) << "node is not on PATH (scripts/setup)";
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(test_paths::kTelegramTestApiDir) /
                                      "telegram-test-api"))
      << "telegram-test-api is not installed in " << test_paths::kTelegramTestApiDir
      << " (run scripts/setup)";
}

// The telegram-test-api emulator as a node child on an ephemeral loopback port.
class TelegramEmulator {
 public:
  // `token` is the bot token the messages are sent to and read for.
  explicit TelegramEmulator(std::string token) : token_(std::move(token)) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("NODE_PATH", test_paths::kTelegramTestApiDir, 1);
      ::execlp("node", "node", test_paths::kTelegramEmulatorScript, nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string seen;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
      seen.append(buffer, static_cast<std::size_t>(n));
      if (const auto at = seen.find("listening ");
          at != std::string::npos && seen.ends_with('\n')) {
        port_ = std::stoi(seen.substr(at + 10));
        break;
      }
    }
    ::close(out[0]);
  }
  ~TelegramEmulator() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  TelegramEmulator(const TelegramEmulator&) = delete;
  TelegramEmulator& operator=(const TelegramEmulator&) = delete;

  [[nodiscard]] bool ready() const { return port_ > 0; }
  // Later messages go to, and are read for, the bot with `token`.
  void use_token(std::string token) { token_ = std::move(token); }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A message of the emulator's client user `from` in `chat`, as its client sends it.
  void say(std::int64_t chat, std::string_view type, std::int64_t from, std::string_view text) {
    vintrel::json::Json message = {
        {"botToken", token_},
        {"from", {{"id", from}, {"first_name", "Ann"}, {"is_bot", false}}},
        {"chat", {{"id", chat}, {"type", std::string(type)}}},
        {"date", 1},
        {"text", std::string(text)}};
    auto request = vintrel::http::HttpRequest::post(url() + "/sendMessage", message.dump());
    request.header("Content-Type", "application/json");
    auto sent = call(client_.get(), std::move(request), std::chrono::seconds(30),
                     vintrel::Clock::real(), vintrel::CancellationToken::never());
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, 200) << sent->body;
  }

  // The texts the bot sent into `chat` since the last look.
  std::vector<std::string> bot_messages(std::int64_t chat) {
    vintrel::json::Json query = {{"token", token_}, {"chatId", chat}};
    auto request = vintrel::http::HttpRequest::post(url() + "/getUpdates", query.dump());
    request.header("Content-Type", "application/json");
    auto got = call(client_.get(), std::move(request), std::chrono::seconds(30),
                    vintrel::Clock::real(), vintrel::CancellationToken::never());
    std::vector<std::string> texts;
    if (!got) return texts;
    const vintrel::json::Json body = vintrel::json::parse_or_discarded(got->body);
    if (!body.is_object() || !body.contains("result")) return texts;
    for (const vintrel::json::Json& sent : body["result"])
      texts.push_back(sent["message"]["text"].get<std::string>());
    return texts;
  }

 private:
  std::string token_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::shared_ptr<const vintrel::http::HttpClient> client_ = channel_http_client();
};

}  // namespace kelvane::bot::testing
