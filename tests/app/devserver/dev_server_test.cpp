// The stand-in dev-server manager of this build: honest about what it cannot do.
#include "app/devserver/dev_server.h"

#include <gtest/gtest.h>

#include "engine/toolkit/json.h"

namespace kelvane::devserver {
namespace {

using vintrel::json::Json;

TEST(NoDevServerTest, NothingRunsSoStatusIsStoppedAndAStartFailsPlainly) {
  NoDevServer dev;
  const auto started = dev.start("s1", "/home/ada/app", true);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kNoDevServer);

  dev.stop("s1");
  EXPECT_EQ(vintrel::json::dump(to_json(dev.status("s1"))),
            R"({"status":"stopped","url":null,"message":null,"cmd":null,"working_dir":null,)"
            R"("session_id":"s1"})");
}

TEST(NoDevServerTest, APayloadWritesEveryStateAndItsValues) {
  const DevStatePayload running{.status = DevStatus::Running,
                                .url = "http://127.0.0.1:5173/",
                                .message = std::nullopt,
                                .cmd = "npm run dev",
                                .working_dir = "/home/ada/app",
                                .session_id = "s2"};
  EXPECT_EQ(to_json(running), (Json{{"status", "running"},
                                    {"url", "http://127.0.0.1:5173/"},
                                    {"message", nullptr},
                                    {"cmd", "npm run dev"},
                                    {"working_dir", "/home/ada/app"},
                                    {"session_id", "s2"}}));
  EXPECT_EQ(dev_status_text(DevStatus::Starting), "starting");
  EXPECT_EQ(dev_status_text(DevStatus::Error), "error");
}

}  // namespace
}  // namespace kelvane::devserver
