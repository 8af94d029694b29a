// Terminals on real pseudo-terminals running a real bash, in a temporary HOME.
#include "app/terminal/terminal_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/toolkit/base64.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::terminal {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using vintrel::json::Json;

// A bound on every wait for the shell, so that a broken terminal fails the test instead of
// hanging it; a working one answers in milliseconds.
constexpr auto kPatience = std::chrono::seconds(60);

// Records what the manager emits, decoded; deliveries are confirmed at once or held for the test.
class RecordingEvents final : public TerminalEvents {
 public:
  struct Output {
    std::string id;
    std::size_t bytes = 0;
  };

  void emit(std::string_view name, const Json& payload) override {
    {
      std::lock_guard guard(mutex_);
      const std::string id = payload.at("id").get<std::string>();
      if (name == "terminal-exit") {
        exits_.push_back(id);
      } else {
        EXPECT_EQ(name, "terminal-output");
        const auto bytes = vintrel::base64::decode(payload.at("data").get<std::string>());
        EXPECT_TRUE(bytes);
        outputs_.push_back({id, bytes->size()});
        total_ += bytes->size();
        unconfirmed_ += bytes->size();
        most_undelivered_ = std::max(most_undelivered_, held_bytes_ + unconfirmed_);
        text_ += *bytes;
        if (text_.size() > keep_) text_.erase(0, text_.size() - keep_);
      }
    }
    cv_.notify_all();
  }

  void after_delivery(std::function<void()> done) override {
    std::unique_lock lock(mutex_);
    // The events emitted since the last call are the ones this callback confirms.
    const std::size_t confirms = std::exchange(unconfirmed_, 0);
    if (hold_) {
      held_.push_back(std::move(done));
      held_bytes_ += confirms;
      lock.unlock();
      cv_.notify_all();
      return;
    }
    lock.unlock();
    done();
  }

  // Keeps only the last `keep` bytes of the text; holds deliveries until `deliver`.
  void keep_tail(std::size_t keep) {
    std::lock_guard guard(mutex_);
    keep_ = keep;
  }
  void hold_deliveries() {
    std::lock_guard guard(mutex_);
    hold_ = true;
  }
  // Confirms every held delivery.
  void deliver() {
    std::vector<std::function<void()>> done;
    {
      std::lock_guard guard(mutex_);
      done.swap(held_);
      held_bytes_ = 0;
    }
    for (auto& callback : done) callback();
  }

  // Waits until `ready` holds (true) or the patience runs out (false).
  bool wait(const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, ready);
  }
  bool wait_for_text(std::string_view part) {
    return wait([&] { return text_.find(part) != std::string::npos; });
  }
  bool wait_for_exit(std::string_view id) {
    return wait([&] { return std::count(exits_.begin(), exits_.end(), id) > 0; });
  }

  // Under the lock, for `wait` predicates.
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::size_t held_bytes() const { return held_bytes_; }

  template <class F>
  auto with_lock(F&& read) {
    std::lock_guard guard(mutex_);
    return read();
  }
  std::vector<Output> outputs() {
    return with_lock([&] { return outputs_; });
  }
  std::vector<std::string> exits() {
    return with_lock([&] { return exits_; });
  }
  std::size_t most_undelivered() {
    return with_lock([&] { return most_undelivered_; });
  }
  std::size_t total() {
    return with_lock([&] { return total_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Output> outputs_;
  std::vector<std::string> exits_;
  std::string text_;
  std::size_t keep_ = std::string::npos;
  std::size_t total_ = 0;
  std::size_t unconfirmed_ = 0;
  std::size_t held_bytes_ = 0;
  std::size_t most_undelivered_ = 0;
  bool hold_ = false;
  std::vector<std::function<void()>> held_;
};

class TerminalManagerTest : public ::testing::Test {
 protected:
  TerminalManagerTest() { stdfs::create_directories(home_); }

  // Types `line` and a return, as a terminal sends it.
  void type(std::string_view id, std::string_view line) {
    auto written = terminals_->write(id, std::string(line) + "\r");
    ASSERT_TRUE(written) << written.error();
  }
  // Runs `command` in the shell and waits for `expected` in its output.
  void expect_output(std::string_view id, std::string_view command, std::string_view expected) {
    SCOPED_TRACE(command);
    type(id, command);
    EXPECT_TRUE(events_->wait_for_text(expected)) << "output so far:\n" << text();
  }
  std::string text() {
    return events_->with_lock([&] { return events_->text(); });
  }

  TempDir dir_;
  const stdfs::path home_ = dir_.path() / "home";
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv shell_env_{"SHELL", "/bin/bash"};
  // What the application was started with; the terminal's own values replace them.
  ScopedEnv term_env_{"TERM", "dumb"};
  ScopedEnv colorterm_env_{"COLORTERM", "no"};
  // Readline passes multi-byte characters through only in a UTF-8 locale.
  ScopedEnv locale_env_{"LC_ALL", "C.UTF-8"};
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  // For the cases that move time by hand; it outlives every manager of the case.
  vintrel::ManualClock manual_clock_;
  std::unique_ptr<TerminalManager> terminals_ = std::make_unique<TerminalManager>(events_);
};

TEST_F(TerminalManagerTest, TheShellRunsAsALoginShellWithTheTerminalsEnvironment) {
  ASSERT_TRUE(terminals_->create("t1", dir_.path().string(), 80, 24));
  expect_output("t1", "echo \"env:$TERM/$COLORTERM/$((6*7))\"", "env:xterm-256color/truecolor/42");
  expect_output("t1", "shopt -q login_shell && echo \"login:$((1+1))\"", "login:2");
  expect_output("t1", "echo \"dir:$PWD:$((2+2))\"", "dir:" + dir_.path().string() + ":4");
  // Multi-byte text reaches the shell as its UTF-8 bytes.
  expect_output("t1", "printf '%s' '中文' | od -An -tx1 | tr -d ' \\n'; echo \":$((3+3))\"",
                "e4b8ade69687:6");
}

TEST_F(TerminalManagerTest, TheSizeIsAtLeastOneByOneAndFollowsResizes) {
  struct Case {
    std::string_view name;
    std::uint16_t cols, rows;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> resized;
    std::string_view size;  // as "stty size" prints it: rows, then columns
  };
  const Case cases[] = {
      {"as opened", 80, 24, std::nullopt, "24 80"},
      {"zero opens one by one", 0, 0, std::nullopt, "1 1"},
      {"resized", 80, 24, std::pair<std::uint16_t, std::uint16_t>{132, 43}, "43 132"},
      {"resized to zero", 80, 24, std::pair<std::uint16_t, std::uint16_t>{0, 0}, "1 1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "t" + std::to_string(++n);
    ASSERT_TRUE(terminals_->create(id, std::nullopt, c.cols, c.rows));
    if (c.resized) {
      ASSERT_TRUE(terminals_->resize(id, c.resized->first, c.resized->second));
    }
    // The marker after the size tells this run's answer from an earlier case's.
    expect_output(id, "echo \"size:$(stty size):" + id + "\"",
                  "size:" + std::string(c.size) + ":" + id);
    ASSERT_TRUE(terminals_->close(id));
  }
}

TEST_F(TerminalManagerTest, TheShellStartsInTheGivenFolderOrElseAtHome) {
  dir_.write("work/file.txt", "");
  struct Case {
    std::string_view name;
    std::optional<std::string> dir;
    stdfs::path expected;
  };
  const Case cases[] = {
      {"an existing folder", (dir_.path() / "work").string(), dir_.path() / "work"},
      {"no folder", std::nullopt, home_},
      {"an empty folder name", std::string(), home_},
      {"a folder that does not exist", (dir_.path() / "missing").string(), home_},
      {"a file", (dir_.path() / "work" / "file.txt").string(), home_},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "d" + std::to_string(++n);
    ASSERT_TRUE(terminals_->create(id, c.dir, 80, 24));
    expect_output(id, "echo \"pwd:$(pwd -P):" + id + "\"",
                  "pwd:" + stdfs::canonical(c.expected).string() + ":" + id);
    ASSERT_TRUE(terminals_->close(id));
  }
}

TEST_F(TerminalManagerTest, AShellThatCannotStartLeavesNoTerminal) {
  ScopedEnv shell("SHELL", (dir_.path() / "no-such-shell").string());
  auto created = terminals_->create("t1", std::nullopt, 80, 24);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().starts_with("启动 shell 失败：")) << created.error();
  EXPECT_EQ(terminals_->shell_pid("t1"), std::nullopt);
  EXPECT_EQ(terminals_->write("t1", "x").error(), kTerminalNotFound);
}

TEST_F(TerminalManagerTest, OpeningAnOpenIdAgainChangesNothing) {
  ASSERT_TRUE(terminals_->create("t1", dir_.path().string(), 80, 24));
  const auto pid = terminals_->shell_pid("t1");
  ASSERT_TRUE(pid);
  ASSERT_TRUE(terminals_->create("t1", std::nullopt, 10, 5));
  EXPECT_EQ(terminals_->shell_pid("t1"), pid);
  expect_output("t1", "echo \"again:$(stty size):$(pwd -P)\"",
                "again:24 80:" + stdfs::canonical(dir_.path()).string());
}

TEST_F(TerminalManagerTest, UnknownIdsAreRefusedExceptByClose) {
  EXPECT_EQ(terminals_->write("nope", "ls\r").error(), kTerminalNotFound);
  EXPECT_EQ(terminals_->resize("nope", 80, 24).error(), kTerminalNotFound);
  EXPECT_TRUE(terminals_->close("nope"));
  EXPECT_TRUE(events_->exits().empty());
}

TEST_F(TerminalManagerTest, OutputComesInBoundedEventsAndWhole) {
  ASSERT_TRUE(terminals_->create("t1", std::nullopt, 80, 24));
  // 200 000 bytes of "x" at once, then a marker; the line discipline passes them unchanged.
  type("t1", "head -c 200000 /dev/zero | tr '\\0' x; echo \"done:$((5*5))\"");
  ASSERT_TRUE(events_->wait_for_text("done:25"));
  const std::string all = text();
  EXPECT_NE(all.find(std::string(200000, 'x')), std::string::npos);
  std::size_t events = 0;
  for (const auto& output : events_->outputs()) {
    EXPECT_EQ(output.id, "t1");
    EXPECT_LE(output.bytes, kMaxOutputEventBytes);
    EXPECT_GT(output.bytes, 0U);
    ++events;
  }
  EXPECT_GE(events, 200000 / kMaxOutputEventBytes);
}

TEST_F(TerminalManagerTest, OutputWaitsForTheWindowUnlessAnEventIsFull) {
  vintrel::ManualClock& clock = manual_clock_;
  terminals_ = std::make_unique<TerminalManager>(events_, clock);
  ASSERT_TRUE(terminals_->create("t1", std::nullopt, 80, 24));
  type("t1", "echo \"held:$((4+4))\"");
  // The pump holds what came (the prompt, the echo) until the window has passed on the clock.
  clock.wait_for_sleepers(1);
  EXPECT_TRUE(events_->outputs().empty());
  clock.advance(kOutputWindow);
  ASSERT_TRUE(events_->wait([&] { return !events_->text().empty(); }));

  // A full event goes at once, with the clock standing still.
  events_->keep_tail(kMaxOutputEventBytes);
  type("t1", "head -c 70000 /dev/zero | tr '\\0' y");
  ASSERT_TRUE(events_->wait([&] {
    return events_->text().find(std::string(kMaxOutputEventBytes / 2, 'y')) != std::string::npos;
  }));
  bool full = false;
  for (const auto& output : events_->outputs()) full = full || output.bytes == kMaxOutputEventBytes;
  EXPECT_TRUE(full);
}

TEST_F(TerminalManagerTest, AProgramThatPrintsWithoutPauseKeepsTheUndeliveredOutputBounded) {
  events_->keep_tail(4096);
  events_->hold_deliveries();
  ASSERT_TRUE(terminals_->create("t1", std::nullopt, 80, 24));
  constexpr std::size_t kPrinted = 64 * kMaxOutputInFlightBytes;  // the bound filled 64 times
  type("t1", "head -c " + std::to_string(kPrinted) + " /dev/zero; echo \"end:$((7*7))\"");
  // The windows take their events only when this loop delivers them: whenever the manager
  // stopped at its bound, or at the end.
  while (true) {
    bool ended = false;
    ASSERT_TRUE(events_->wait([&] {
      ended = events_->text().find("end:49") != std::string::npos;
      return ended || events_->held_bytes() >= kMaxOutputInFlightBytes;
    }));
    events_->deliver();
    if (ended) break;
  }
  EXPECT_GE(events_->total(), kPrinted);
  EXPECT_LT(events_->most_undelivered(), kMaxOutputInFlightBytes + kMaxOutputEventBytes);
}

TEST_F(TerminalManagerTest, ExitingTheShellRemovesTheTerminalOnce) {
  ASSERT_TRUE(terminals_->create("t1", std::nullopt, 80, 24));
  type("t1", "exit");
  ASSERT_TRUE(events_->wait_for_exit("t1"));
  EXPECT_EQ(terminals_->shell_pid("t1"), std::nullopt);
  EXPECT_EQ(terminals_->write("t1", "ls\r").error(), kTerminalNotFound);
  // The id is free again.
  ASSERT_TRUE(terminals_->create("t1", std::nullopt, 80, 24));
  expect_output("t1", "echo \"reopened:$((8+1))\"", "reopened:9");
  ASSERT_TRUE(terminals_->close("t1"));
  EXPECT_EQ(events_->exits(), (std::vector<std::string>{"t1", "t1"}));
}

// Jobs of the shell, one of them deaf to the hang-up, and a program in the foreground: all of them
// end with the terminal, however it ends.
TEST_F(TerminalManagerTest, NoProcessOfATerminalOutlivesItsCloseOrItsManager) {
  kelvane::testing::GroupReaper reaper;
  struct Case {
    std::string_view name;
    bool foreground;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"closed", true,
       [this] {
         ASSERT_TRUE(terminals_->close("t1"));
       }},
      {"the manager dropped", true,
       [this] {
         terminals_.reset();
       }},
      {"the shell exited", false,
       [this] {
         type("t1", "exit");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_ = std::make_shared<RecordingEvents>();
    terminals_ = std::make_unique<TerminalManager>(events_);
    ASSERT_TRUE(terminals_->create("t1", std::nullopt, 80, 24));
    const int sid = *terminals_->shell_pid("t1");
    expect_output("t1", "(trap '' HUP; exec sleep 1001) & sleep 1002 & echo \"jobs:$((9*9))\"",
                  "jobs:81");
    ASSERT_GE(session_members(sid).size(), 3U);  // the shell and its two jobs
    if (c.foreground) type("t1", "sleep 1003");
    c.end();
    ASSERT_TRUE(events_->wait_for_exit("t1"));
    // Closing and dropping end the session before they return; at the end of the output the
    // terminal's pump does, before it sends "terminal-exit".
    EXPECT_TRUE(session_members(sid).empty());
    if (terminals_) {
      EXPECT_TRUE(terminals_->close("t1"));  // also drops what an exited terminal left
    }
    reaper.reap(sid);
    EXPECT_FALSE(kelvane::testing::group_exists(sid));
    EXPECT_EQ(events_->exits(), std::vector<std::string>{"t1"});
  }
}

}  // namespace
}  // namespace kelvane::terminal
