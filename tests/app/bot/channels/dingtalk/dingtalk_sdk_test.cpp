// DingTalk's own stream SDK (npm dingtalk-stream, run by node) against the same fakes of the open
// API and the stream gateway that the run loop's tests use: the SDK registers, connects with the
// ticket, reads the fake's frames and answers them as the bot does, which shows the fakes speak
// the platform's stream protocol.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/bot/channels/dingtalk/dingtalk_frames.h"
#include "tests/support/child_program.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_websocket_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_tls.h"

namespace kelvane::bot::dingtalk {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ConnectionScript;
using nlohmann::json;

// The members of a response frame that the gateway reads.
json answer_of(std::string_view text) {
  const json frame = json::parse(text);
  return {{"code", frame.value("code", 0)},
          {"message", frame.value("message", "")},
          {"messageId", frame["headers"].value("messageId", "")},
          {"data", frame.value("data", "")}};
}

TEST(DingtalkSdk, TheOfficialSdkTalksToTheFakeGatewayAsTheBotDoes) {
  const fs::path peers = test_paths::kBotPeersDir;
  const auto node = kelvane::testing::find_program("node");
  ASSERT_TRUE(node) << "node is not on PATH; run scripts/setup";
  ASSERT_TRUE(fs::exists(peers / "node_modules" / "dingtalk-stream" / "package.json"))
      << "the DingTalk stream SDK is missing from " << peers << "; run scripts/setup";

  kelvane::testing::TestCertificateAuthority ca;
  kelvane::testing::TempDir home;
  const fs::path ca_file = home.write("ca.pem", ca.certificate_pem());
  kelvane::testing::LoopbackHttpServer api(ca.issue({"localhost"}, {"127.0.0.1"}));
  kelvane::testing::LoopbackWebSocketServer gateway(ca.issue({"localhost"}, {"127.0.0.1"}));
  api.push(ConnectionScript::respond(
      200, json{{"endpoint", gateway.url("/connect")}, {"ticket", "tk-sdk"}}.dump()));

  kelvane::testing::ChildResult result;
  std::thread sdk([&] {
    result = kelvane::testing::run_program(
        {node->string(), test_paths::kDingtalkSdkPeer, peers.string(), api.localhost_url("")},
        {"HOME=" + home.path().string(), "PATH=" + std::string(std::getenv("PATH")),
         "NODE_EXTRA_CA_CERTS=" + ca_file.string()},
        "", home.path());
  });

  // The SDK's registration asks for what ours asks for, at the same path.
  ASSERT_TRUE(api.wait_for_requests(1));
  const auto registration = api.requests()[0];
  EXPECT_EQ(registration.target, kRegistrationPath);
  const json asked = json::parse(registration.body);
  const json ours = json::parse(registration_body("sdk-key", "sdk-secret"));
  for (const auto& [key, value] : asked.items()) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(ours.contains(key));
  }
  EXPECT_EQ(asked["clientId"], "sdk-key");
  EXPECT_EQ(asked["clientSecret"], "sdk-secret");
  EXPECT_NE(std::find(asked["subscriptions"].begin(), asked["subscriptions"].end(),
                      json{{"type", "CALLBACK"}, {"topic", kTopicBotMessage}}),
            asked["subscriptions"].end());

  auto peer = gateway.next_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target(), "/connect?ticket=tk-sdk");

  struct Case {
    std::string_view name;
    json frame;
    std::string expected;  // our own answer to the same frame
  };
  const std::string message =
      json{{"msgtype", "text"},
           {"conversationId", "cid-1"},
           {"senderStaffId", "u1"},
           {"sessionWebhook", "https://oapi.dingtalk.com/robot/sendBySession?session=s"},
           {"text", {{"content", "hello from the fake"}}}}
          .dump();
  const Case cases[] = {
      {"a SYSTEM ping",
       {{"specVersion", "1.0"},
        {"type", "SYSTEM"},
        {"headers", {{"topic", "ping"}, {"messageId", "p-1"}, {"contentType", "application/json"}}},
        {"data", R"({"opaque":"42"})"}},
       response_frame("p-1", R"({"opaque":"42"})")},
      {"a bot message",
       {{"specVersion", "1.0"},
        {"type", "CALLBACK"},
        {"headers",
         {{"topic", kTopicBotMessage}, {"messageId", "m-1"}, {"contentType", "application/json"}}},
        {"data", message}},
       response_frame("m-1", kNullResponse)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer->send_text(c.frame.dump()));
    auto answer = peer->next_text();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer_of(*answer), answer_of(c.expected)) << *answer;
  }
  // The SDK read the message as the bot reads it.
  const auto ours_read = parse_message(message);
  ASSERT_TRUE(ours_read);

  ASSERT_TRUE(peer->close());
  sdk.join();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("MESSAGE cid-1 text " + ours_read->text + "\n"), std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace kelvane::bot::dingtalk
