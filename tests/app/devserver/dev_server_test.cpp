// The public view of a session's preview.
#include "app/devserver/dev_server.h"

#include <gtest/gtest.h>

#include "engine/toolkit/json.h"

namespace kelvane::devserver {
namespace {

using vintrel::json::Json;

// Comparing the dumped text instead of a Json value pins the order of the keys as well as their
// values. Only session_id is set, so the rest shows the defaults: "stopped", and an explicit null
// for each optional.
TEST(DevStatePayloadTest, AFreshViewWritesEveryKeyInOrderWithNulls) {
  EXPECT_EQ(vintrel::json::dump(to_json(DevStatePayload{.session_id = "s1"})),
            R"({"status":"stopped","url":null,"message":null,"cmd":null,"working_dir":null,)"
            R"("session_id":"s1"})");
}

TEST(DevStatePayloadTest, APayloadWritesEveryStateAndItsValues) {
  const DevStatePayload running{.status = DevStatus::Running,
                                .url = "http://127.0.0.1:5173/",
                                .message = std::nullopt,
                                .cmd = "npm run dev",
                                .working_dir = "/home/ada/app",
                                .session_id = "s2"};
  // message is nullopt here and must still appear as a key with null, next to optionals that do
  // hold values.
  EXPECT_EQ(to_json(running), (Json{{"status", "running"},
                                    {"url", "http://127.0.0.1:5173/"},
                                    {"message", nullptr},
                                    {"cmd", "npm run dev"},
                                    {"working_dir", "/home/ada/app"},
                                    {"session_id", "s2"}}));
  // The two payloads reach "stopped" and "running"; these texts are checked on the function
  // itself.
  EXPECT_EQ(dev_status_text(DevStatus::Starting), "starting");
  EXPECT_EQ(dev_status_text(DevStatus::Error), "error");
}

}  // namespace
}  // namespace kelvane::devserver
