// The dev-server manager with real npm projects whose "dev" script runs a node server: a start
// is seen through its events and the server's own port, and so are restarts, exits and stops.
#include "app/devserver/dev_server_manager.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/devserver/detect.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "tests/app/devserver/node_project.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/temp_dir.h"

namespace kelvane::devserver {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using vintrel::i18n::Locale;
using vintrel::json::Json;

// The line of a "dev-log" event when the event names `session` as its own, else the empty text:
// a line of another session's server must not pass for this one's.
std::string log_line(const Json& log, std::string_view session) {
  if (!log.is_object() || log.value("session_id", "") != session) return "";
  const auto line = log.find("line");
  return line != log.end() && line->is_string() ? line->get<std::string>() : "";
}

class RecordedEvents final : public DevServerEvents {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard guard(mutex_);
    events_.emplace_back(std::string(name), payload);
    changed_.notify_all();
  }
  // Waits until some event from `from` on satisfies `match`; its index, or -1 at the limit.
  int wait_for(std::size_t from,
               const std::function<bool(const std::string&, const Json&)>& match) {
    std::unique_lock lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, kelvane::testing::kRealTimeLimit, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (match(events_[i].first, events_[i].second)) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int wait_status(std::size_t from, std::string_view status) {
    return wait_for(from, [&](const std::string& name, const Json& payload) {
      return name == "dev-status" && payload.value("status", "") == status;
    });
  }
  std::size_t size() {
    std::lock_guard guard(mutex_);
    return events_.size();
  }
  std::vector<std::pair<std::string, Json>> since(std::size_t from) {
    std::lock_guard guard(mutex_);
    return {events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())),
            events_.end()};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

// The body of the answer to GET `path` on the port; empty when nothing answers.
std::string get_body(std::uint16_t port, std::string_view path = "/") {
  const std::string answer =
      testing::round_trip(port, "GET " + std::string(path) +
                                    " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

class DevServerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::has_npm()) << "node and npm are needed for the fixture projects";
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  ScopedEnv notifier_{"NPM_CONFIG_UPDATE_NOTIFIER", "false"};
  ScopedEnv shell_{"SHELL", "/bin/bash"};
  const fs::path project_ = dir_.path() / "app";
  const Pidfile pidfile_{dir_.path() / "kelvane-devserver.pid"};
  std::shared_ptr<RecordedEvents> events_ = std::make_shared<RecordedEvents>();
  DevServerManager dev_{events_, pidfile_};
};

TEST_F(DevServerManagerTest, StartsServesRestartsAndStopsARealServer) {
  const std::uint16_t port = testing::free_port();
  testing::write_node_project(project_, port, testing::Announce::Url);
  const std::string url = "http://localhost:" + std::to_string(port) + "/";

  ASSERT_TRUE(dev_.start("s1", project_, false));
  const int starting = events_->wait_status(0, "starting");
  ASSERT_GE(starting, 0);
  const int running = events_->wait_status(0, "running");
  ASSERT_GE(running, 0);
  const auto first = events_->since(0);
  EXPECT_EQ(first[static_cast<std::size_t>(starting)].second,
            to_json(DevStatePayload{.status = DevStatus::Starting,
                                    .cmd = "npm run dev",
                                    .working_dir = project_.string(),
                                    .session_id = "s1"}));
  EXPECT_EQ(first[static_cast<std::size_t>(running)].second["url"], url)
      << "the address comes from the server's own line, escapes and all";
  EXPECT_GE(events_->wait_for(0,
                              [](const std::string& name, const Json& log) {
                                return name == "dev-log" &&
                                       log_line(log, "s1").find("ready at \x1b[36mhttp://") !=
                                           std::string::npos;
                              }),
            0)
      << "the output reaches the windows as it was printed";
  EXPECT_GE(events_->wait_for(0,
                              [](const std::string& name, const Json& log) {
                                return name == "dev-log" && log_line(log, "s1") == "b\xEF\xBF\xBD";
                              }),
            0)
      << "a line that is not UTF-8 is passed on with U+FFFD, and the lines after it too";
  const std::string served = get_body(port);
  ASSERT_TRUE(served.starts_with("hello ")) << served;
  const auto status = dev_.status("s1");
  EXPECT_EQ(status.status, DevStatus::Running);
  ASSERT_EQ(pidfile_.read().size(), 1u);
  const std::uint32_t first_group = pidfile_.read().front();

  // A running process is shown again on request, and nothing else happens.
  std::size_t mark = events_->size();
  EXPECT_TRUE(dev_.resend_dev_process_status("s1"));
  ASSERT_EQ(events_->since(mark).size(), 1u);
  EXPECT_EQ(events_->since(mark).front().second, to_json(status));

  // A start without force leaves a running server alone and shows its state again.
  mark = events_->size();
  ASSERT_TRUE(dev_.start("s1", project_, false));
  EXPECT_EQ(events_->since(mark).size(), 1u);
  EXPECT_EQ(get_body(port), served);

  // With force it is replaced: a new process on the same port, a new group in the pidfile.
  mark = events_->size();
  ASSERT_TRUE(dev_.start("s1", project_, true));
  ASSERT_GE(events_->wait_status(mark, "running"), 0);
  const std::string restarted = get_body(port);
  EXPECT_TRUE(restarted.starts_with("hello ")) << restarted;
  EXPECT_NE(restarted, served) << "another process answers";
  ASSERT_EQ(pidfile_.read().size(), 1u);
  EXPECT_NE(pidfile_.read().front(), first_group);
  for (const auto& [name, payload] : events_->since(mark)) {
    EXPECT_FALSE(name == "dev-status" && payload.value("status", "") == "error")
        << "the old run's exit is not reported";
  }

  mark = events_->size();
  dev_.stop("s1");
  const auto stopped = events_->since(mark);
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped.front().second, to_json(DevStatePayload{.status = DevStatus::Stopped,
                                                            .cmd = "npm run dev",
                                                            .working_dir = project_.string(),
                                                            .session_id = "s1"}));
  EXPECT_EQ(get_body(port), "") << "stop returns once the port is released";
  EXPECT_FALSE(fs::exists(pidfile_.path()));
  EXPECT_EQ(dev_.status("s1"), DevStatePayload{.session_id = "s1"}) << "the session is forgotten";
}

// The script runs in an interactive login shell without a terminal, which says so on standard
// error before the script starts; the log shows the server's lines only.
TEST_F(DevServerManagerTest, TheLogHoldsTheServersLinesAndNotTheShellsNoticeAboutItself) {
  const std::uint16_t port = testing::free_port();
  testing::write_node_project(project_, port, testing::Announce::Url);
  ASSERT_TRUE(dev_.start("own", project_, false));
  // Standard error is read in order: once the server's own line is there, whatever the shell
  // wrote before it has been read too.
  ASSERT_GE(events_->wait_for(0,
                              [](const std::string& name, const Json& log) {
                                return name == "dev-log" &&
                                       log_line(log, "own") == "server listening";
                              }),
            0);
  std::vector<std::string> lines;
  for (const auto& [name, log] : events_->since(0)) {
    if (name == "dev-log") lines.push_back(log_line(log, "own"));
  }
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("job control"), std::string::npos) << line;
    EXPECT_EQ(line.find("terminal process group"), std::string::npos) << line;
  }
  dev_.stop("own");
}

TEST_F(DevServerManagerTest, FindsAQuietServerByItsPortAndReportsHowItExits) {
  const std::uint16_t port = testing::free_port();
  testing::write_node_project(project_, port, testing::Announce::Nothing);
  // The exit message is in the interface language of the moment the server ends.
  struct Case {
    std::string_view path;
    Locale locale;
    DevStatus status;
    std::string_view message;
  };
  const Case cases[] = {
      {"/exit/0", Locale::SimplifiedChinese, DevStatus::Stopped, "dev server 退出（code=0）"},
      {"/exit/3", Locale::SimplifiedChinese, DevStatus::Error, "dev server 退出（code=3）"},
      {"/exit/3", Locale::English, DevStatus::Error, "The dev server exited (code 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.locale == Locale::English ? " (English)" : ""));
    kelvane::testing::ScopedLocale language(c.locale);
    const std::size_t mark = events_->size();
    ASSERT_TRUE(dev_.start("quiet", project_, true));
    const int running = events_->wait_status(mark, "running");
    ASSERT_GE(running, 0) << "the readiness poller reaches the port";
    EXPECT_EQ(events_->since(mark)[static_cast<std::size_t>(running) - mark].second["url"],
              "http://localhost:" + std::to_string(port) + "/");
    (void)get_body(port, c.path);
    const int ended = events_->wait_status(mark, std::string(dev_status_text(c.status)));
    ASSERT_GE(ended, 0);
    const DevStatePayload now = dev_.status("quiet");
    EXPECT_EQ(now.status, c.status);
    EXPECT_EQ(now.message, std::string(c.message));
    EXPECT_EQ(now.url, std::nullopt);
    EXPECT_EQ(now.cmd, "npm run dev");
    EXPECT_FALSE(fs::exists(pidfile_.path())) << "an exited server leaves the pidfile";
  }

  // Killed from outside, the server ends in error without an exit code.
  kelvane::testing::ScopedLocale english(Locale::English);
  const std::size_t mark = events_->size();
  ASSERT_TRUE(dev_.start("quiet", project_, true));
  ASSERT_GE(events_->wait_status(mark, "running"), 0);
  ASSERT_EQ(pidfile_.read().size(), 1u);
  killpg(pidfile_.read().front());
  ASSERT_GE(events_->wait_status(mark, "error"), 0);
  EXPECT_EQ(dev_.status("quiet").message, "The dev server was killed");
}

// Another program holds the project's port: the server takes another one and says which, and the
// preview is that one, not the other program's page that the port answers with.
TEST_F(DevServerManagerTest, APortAnotherProgramHoldsIsNotTakenForTheServer) {
  kelvane::testing::LoopbackHttpServer other;
  testing::write_node_project(project_, other.port(), testing::Announce::Url, "--fallback");
  vintrel::ManualClock clock;
  DevServerManager dev(events_, pidfile_, clock);
  std::optional<vintrel::Result<void, std::string>> started;
  std::thread starting([&] { started = dev.start("s1", project_, false); });
  // The start waits for the port to be given up; the other program keeps it.
  clock.wait_for_sleepers(1);
  clock.advance(kPortsFreeLimit);
  starting.join();
  ASSERT_TRUE(started && *started) << started->error();
  ASSERT_GE(events_->wait_status(0, "running"), 0);
  const std::optional<std::string> url = dev.status("s1").url;
  ASSERT_TRUE(url);
  const auto target = parse_host_port(*url);
  ASSERT_TRUE(target) << *url;
  EXPECT_NE(target->port, other.port()) << *url;
  EXPECT_EQ(get_body(target->port).rfind("hello ", 0), 0u) << "the project's own server";
  dev.stop_all();
}

TEST_F(DevServerManagerTest, AFolderWithoutAScriptGetsTheStaticServerAndNothingGetsAnError) {
  ASSERT_EQ(dev_.start("none", dir_.path() / "empty", false).error(),
            "未找到 dev/start/serve 脚本，也没有可预览的 .html 文件");
  {
    kelvane::testing::ScopedLocale english(Locale::English);
    EXPECT_EQ(dev_.start("none", dir_.path() / "empty", false).error(),
              "No dev, start or serve script and no .html file to preview");
  }

  testing::write_file(dir_.path() / "site" / "page one.html", "<h1>static</h1>");
  ASSERT_TRUE(dev_.start("static", dir_.path() / "site", false));
  const DevStatePayload status = dev_.status("static");
  EXPECT_EQ(status.status, DevStatus::Running);
  EXPECT_EQ(status.cmd, "static html preview");
  ASSERT_TRUE(status.url);
  const auto target = parse_host_port(*status.url);
  ASSERT_TRUE(target);
  EXPECT_EQ(*status.url, "http://127.0.0.1:" + std::to_string(target->port) + "/page%20one.html");
  EXPECT_FALSE(fs::exists(pidfile_.path())) << "the static server has no process group";
  const std::size_t before_resend = events_->size();
  EXPECT_FALSE(dev_.resend_dev_process_status("static"));
  EXPECT_FALSE(dev_.resend_dev_process_status("unseen"));
  EXPECT_EQ(events_->size(), before_resend) << "no process, nothing shown again";

  // A static server can be replaced by a dev server once the folder has a script.
  const std::uint16_t port = testing::free_port();
  testing::write_node_project(dir_.path() / "site", port, testing::Announce::Url);
  const std::size_t mark = events_->size();
  ASSERT_TRUE(dev_.start("static", dir_.path() / "site", false));
  ASSERT_GE(events_->wait_status(mark, "running"), 0);
  EXPECT_TRUE(get_body(port).starts_with("hello "));
  EXPECT_FALSE(probe_url(*status.url)) << "the static server closed";
  dev_.stop_all();
  EXPECT_FALSE(fs::exists(pidfile_.path()));
  EXPECT_EQ(dev_.status("static"), DevStatePayload{.session_id = "static"});
}

TEST_F(DevServerManagerTest, ALineWithoutEndComesInBoundedPiecesAndTheReaderGoesOn) {
  const std::uint16_t port = testing::free_port();
  testing::write_node_project(project_, port, testing::Announce::Url, "--long");
  ASSERT_TRUE(dev_.start("long", project_, false));
  // The line after the long one still arrives: the reader went on.
  ASSERT_GE(events_->wait_for(0,
                              [](const std::string& name, const Json& log) {
                                return name == "dev-log" &&
                                       log_line(log, "long").starts_with("ready at");
                              }),
            0);
  std::size_t pieces = 0;
  std::size_t bytes = 0;
  for (const auto& [name, log] : events_->since(0)) {
    const std::string line = name == "dev-log" ? log_line(log, "long") : "";
    if (!line.starts_with("xxx")) continue;
    ++pieces;
    bytes += line.size();
    EXPECT_LE(line.size(), kMaxLogLineBytes);
  }
  EXPECT_EQ(bytes, 200000u);
  EXPECT_EQ(pieces, 4u) << "three full pieces and the rest of the line";
}

TEST_F(DevServerManagerTest, StoppingAnUnknownSessionStillShowsItStopped) {
  dev_.stop("ghost");
  const auto events = events_->since(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "dev-status");
  EXPECT_EQ(events[0].second, to_json(DevStatePayload{.session_id = "ghost"}));
  EXPECT_EQ(dev_.status("ghost"), DevStatePayload{.session_id = "ghost"});
}

}  // namespace
}  // namespace kelvane::devserver
