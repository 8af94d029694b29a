// RecordingDevServer: the dev-server manager as the commands see it, each call written down;
// `dev_process` says whether a dev-server process of the session is starting or running.
//
//   RecordingDevServer dev;
//   ipc::testing::GivenManagedState managed(&state, nullptr, &dev);
//   ...                                   // a command that stops the session's preview
//   EXPECT_EQ(dev.calls, std::vector<std::string>{"stop s1"});
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/devserver/dev_server.h"
#include "app/lib/ipc/handler_registry.h"

namespace kelvane::testing {

class RecordingDevServer final : public ipc::DevServer, public devserver::DevServer {
 public:
  vintrel::Result<void, std::string> start(std::string_view session,
                                           const std::filesystem::path& dir, bool force) override {
    calls.push_back("start " + std::string(session) + " " + dir.filename().string() +
                    (force ? " force" : ""));
    return {};
  }
  void stop(std::string_view session) override { calls.push_back("stop " + std::string(session)); }
  devserver::DevStatePayload status(std::string_view session) override {
    return {.session_id = std::string(session)};
  }
  void stop_all() override {}
  vintrel::Result<void, std::string>
  spawn_static_server(std::string_view session, const std::filesystem::path& dir,
                      const std::filesystem::path& entry) override {
    calls.push_back("static " + std::string(session) + " " + dir.filename().string() + " " +
                    entry.filename().string());
    return {};
  }
  bool resend_dev_process_status(std::string_view session) override {
    calls.push_back("resend " + std::string(session));
    return dev_process;
  }

  std::vector<std::string> calls;
  bool dev_process = false;
};

}  // namespace kelvane::testing
