#include "app/kernel_host/driver/image_description.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/loopback_http_server.h"

namespace kelvane::kernel_host::run_prep {
namespace {

using chat_message::ChatMessage;
using kelvane::testing::ConnectionScript;
using kelvane::testing::LoopbackHttpServer;
using vintrel::kernel::ImageContent;

constexpr std::string_view kPaddedCaptionsBody =
    R"({"choices":[{"message":{"role":"assistant","content":"  图1: 登录页\n图2: 报错框 "}}]})";

vintrel::http::SharedHttpClient client() {
  vintrel::http::HttpClientBuilder builder;
  builder.proxies_off = true;
  auto built = builder.build();
  EXPECT_TRUE(built);
  return *built;
}

DescriptionTarget target_of(const LoopbackHttpServer& server) {
  return {.base_url = server.url("/coding/v1/"), .api_key = "sb-key", .helper_model = "qwen3-vl"};
}

const std::vector<ImageContent> kTwoImages = {{"image/png", "iVBORw0K"},
                                              {"image/jpeg", "/9j/4AAQ"}};

TEST(DescribeImages, TwoImagesGiveOneRequestAndTheMergedText) {
  LoopbackHttpServer server;
  server.push(ConnectionScript::respond(200, kPaddedCaptionsBody));
  const std::vector<ChatMessage> messages = {
      {"user", "earlier"}, {"assistant", "ok"}, {"user", "  为什么登录失败？ "}};
  auto described = describe_images(*client(), vintrel::Clock::real(), target_of(server), messages,
                                   kTwoImages, vintrel::CancellationToken::never());
  ASSERT_TRUE(described) << described.error();

  ASSERT_EQ(server.requests().size(), 1U);
  const auto requests = server.requests();
  const auto& request = requests[0];
  EXPECT_EQ(request.target, "/coding/v1/chat/completions");
  EXPECT_EQ(request.header("authorization"), "Bearer sb-key");
  EXPECT_EQ(request.header("x-kelvane-sb-request-id").value_or("").size(), 36U);
  EXPECT_FALSE(request.header("x-sb-sign"));
  auto body = vintrel::json::parse_strict(request.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(request.body.rfind(R"({"messages":[{"content":[{"text":)", 0), 0U);
  EXPECT_EQ((*body)["model"], "qwen3-vl");
  EXPECT_EQ((*body)["stream"], false);
  const auto& content = (*body)["messages"][0]["content"];
  ASSERT_EQ(content.size(), 3U);
  EXPECT_NE(content[0]["text"].get<std::string>().find("Describe all 2 images"), std::string::npos);
  EXPECT_EQ(content[1]["image_url"]["url"], "data:image/png;base64,iVBORw0K");
  EXPECT_EQ(content[2]["image_url"]["url"], "data:image/jpeg;base64,/9j/4AAQ");

  EXPECT_TRUE(described->images.empty());
  ASSERT_EQ(described->messages.size(), 3U);
  EXPECT_EQ(described->messages[0].content, "earlier");
  EXPECT_EQ(described->messages[2].content,
            "[图片识别 · 共 2 张]\n图1: 登录页\n图2: 报错框\n\n为什么登录失败？");
  EXPECT_EQ(described->description_chars, 15U);  // scalar values, not bytes
}

TEST(DescribeImages, WithoutAUserMessageTheBlockIsAppended) {
  LoopbackHttpServer server;
  server.push(ConnectionScript::respond(200, kPaddedCaptionsBody));
  auto described =
      describe_images(*client(), vintrel::Clock::real(), target_of(server), {{"system", "s"}},
                      {kTwoImages[0]}, vintrel::CancellationToken::never());
  ASSERT_TRUE(described) << described.error();
  ASSERT_EQ(described->messages.size(), 2U);
  EXPECT_EQ(described->messages[1].role, "user");
  EXPECT_EQ(described->messages[1].content, "[图片识别]\n图1: 登录页\n图2: 报错框");
}

TEST(DescribeImages, SignsTheExactBodyForTheFixedChatPath) {
  LoopbackHttpServer server;
  server.push(ConnectionScript::respond(200, kPaddedCaptionsBody));
  DescriptionTarget target = target_of(server);
  target.sign_key = SorbelSignKey{"c2VjcmV0", "key-3", "2030-01-01 00:00:00"};
  target.device_id = "dev-1";
  auto described = describe_images(*client(), vintrel::Clock::real(), target, {{"user", "q"}},
                                   kTwoImages, vintrel::CancellationToken::never());
  ASSERT_TRUE(described) << described.error();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("x-sb-keyid"), "key-3");
  EXPECT_EQ(requests[0].header("x-sb-device-id"), "dev-1");
  EXPECT_EQ(requests[0].header("x-sb-sign").value_or("").size(), 64U);
}

TEST(DescribeImages, FailuresAreTheUsersTexts) {
  const std::string long_body(1000, 'e');
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"500 quotes 200 characters", 500, long_body,
       "图片识别服务返回 500：" + std::string(200, 'e')},
      {"service error object", 200, R"({"error":{"message":"quota"}})",
       "图片识别服务返回错误：quota"},
      {"empty caption", 200, R"({"choices":[]})", "图片识别结果为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    server.push(ConnectionScript::respond(c.status, c.body));
    auto described =
        describe_images(*client(), vintrel::Clock::real(), target_of(server), {{"user", "q"}},
                        kTwoImages, vintrel::CancellationToken::never());
    ASSERT_FALSE(described);
    EXPECT_EQ(described.error(), c.error);
  }
}

TEST(DescribeImages, SigningAndTransportFailuresSendNothingOrSayWhy) {
  LoopbackHttpServer server;
  DescriptionTarget target = target_of(server);
  target.sign_key = SorbelSignKey{"***", "key-3", ""};
  auto unsigned_run = describe_images(*client(), vintrel::Clock::real(), target, {{"user", "q"}},
                                      kTwoImages, vintrel::CancellationToken::never());
  ASSERT_FALSE(unsigned_run);
  EXPECT_EQ(unsigned_run.error().rfind("图片识别签名失败：Sorbel 签名密钥已损坏", 0), 0U);
  EXPECT_EQ(server.connections(), 0U);

  DescriptionTarget closed{.base_url = "http://127.0.0.1:" +
                                       std::to_string(kelvane::testing::closed_port()),
                           .api_key = "k",
                           .helper_model = "m"};
  auto refused = describe_images(*client(), vintrel::Clock::real(), closed, {{"user", "q"}},
                                 kTwoImages, vintrel::CancellationToken::never());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("图片识别请求失败：", 0), 0U);
}

TEST(DescriptionRequestBody, OnlyTheFourImageTypesReachADataUrl) {
  struct Case {
    std::string_view media_type;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"image/png", true},       {"image/jpeg", true},     {"image/gif", true},
      {"image/webp", true},      {"image/svg+xml", false}, {"text/html", false},
      {"image/png;x=1,", false}, {"IMAGE/PNG", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media_type);
    auto body = description_request_body("m", "p", {{std::string(c.media_type), "AAAA"}});
    EXPECT_EQ(body.has_value(), c.allowed);
  }
}

}  // namespace
}  // namespace kelvane::kernel_host::run_prep
