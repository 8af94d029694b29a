#include "app/sorbel/model_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/scoped_locale.h"

namespace kelvane::sorbel {
namespace {

TEST(ParseModelsBody, EveryReadableElementBecomesOneModelInOrder) {
  const auto models = parse_models_body(R"({"data":[
    {"id":"m1","display_name":"Model One","contextLen":128000,"supported_modalities":["text",1,"image"],
     "type":"chat","control_parameters":{"openai":{"reasoning_effort":["low",2,"high"]}}},
    {"model":"m2","contextLen":0},
    {"id":7,"model":"not-used"},
    "text",
    {"id":"","contextLen":4294967296,"display_name":5,"type":1},
    {"id":"m3","contextLen":1.5,"control_parameters":{"openai":{"reasoning_effort":[1]}}},
    {"id":"m4","contextLen":-3,"supported_modalities":"image"}
  ]})");
  ASSERT_TRUE(models) << models.error();
  const std::vector<ModelInfo> expected = {
      {"m1", "Model One", 128000, {"text", "image"}, "chat", EffortConfig{{"low", "high"}}},
      {"m2", "m2", std::nullopt, {}, std::nullopt, std::nullopt},
      {"", "", std::nullopt, {}, std::nullopt, std::nullopt},
      {"m3", "m3", std::nullopt, {}, std::nullopt, std::nullopt},
      {"m4", "m4", std::nullopt, {}, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(*models, expected);
  EXPECT_EQ(vintrel::json::dump(to_json((*models)[0])),
            R"({"id":"m1","display_name":"Model One","context_len":128000,)"
            R"("modalities":["text","image"],"model_type":"chat",)"
            R"("control_parameters":{"reasoning_effort":["low","high"]}})");
  EXPECT_EQ(vintrel::json::dump(to_json((*models)[1])),
            R"({"id":"m2","display_name":"m2","context_len":null,"modalities":[],)"
            R"("model_type":null,"control_parameters":null})");
}

TEST(ParseModelsBody, RepliesWithoutAListAreErrors) {
  for (std::string_view body : {R"({"models":[]})", R"([])", R"({"data":{}})"}) {
    SCOPED_TRACE(std::string(body));
    const auto models = parse_models_body(body);
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error(), "响应缺少 data 数组");
  }
  const auto broken = parse_models_body("<html>");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
}

TEST(FetchErrorMessage, TheCodeThenTheTypeThenTheStatusExplainAFailure) {
  struct Case {
    std::uint16_t status;
    std::string_view body;
    std::string_view expected;
  };
  const Case cases[] = {
      {401, R"({"error":{"code":"invalid_api_key"}})", "API Key 无效，请检查后重新填写"},
      {200, R"({"error":{"code":" payment_required "}})", "账户余额不足，请充值后重试"},
      {401, R"({"error":{"type":"invalid_request_error"}})",
       "请求未携带有效的 API Key，请检查后重新填写"},
      {403, R"({"error":{"type":"invalid_request_error"}})",
       "API Key 无效或没有访问权限，请检查后重新填写"},
      {400, R"({"error":{"type":"invalid_request_error"}})",
       "请求未携带有效的 API Key，请检查后重新填写"},
      {429, R"({"error":{},"code":"Throttling.RateQuota"})", "请求太频繁了，请稍后重试"},
      {402, R"({"code":402})", "账户余额不足，请充值后重试"},
      {400, R"({"code":"unlisted","type":"invalid_request_error","message":"m"})",
       "服务返回错误（400）：m"},
      {418, R"({"message":" teapot "})", "服务返回错误（418）：teapot"},
      {418, "not json", "服务返回错误（418）"},
      {503, R"({"message":"down"})", "Sorbel 服务暂时不可用，请稍后重试"},
      {500, R"({"error":{"code":"upstream_overloaded"}})", "Sorbel 服务繁忙，请稍后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " " + std::to_string(c.status));
    EXPECT_EQ(fetch_error_message(c.status, c.body), c.expected);
  }
}

// A free slot's failed model refresh is shown as it comes: English on the English page.
TEST(FetchErrorMessage, TheExplanationIsEnglishOnTheEnglishPage) {
  kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {401, R"({"error":{"code":"invalid_api_key"}})"},
      {401, R"({"error":{"type":"invalid_request_error"}})"},
      {403, "{}"},
      {402, "{}"},
      {429, "slow down"},
      {200, R"({"error":{"code":"Throttling.AllocationQuota"}})"},
      {500, R"({"error":{"code":"upstream_overloaded"}})"},
      {503, "<html>down</html>"},
      {418, R"({"message":"teapot"})"},
      {418, "not json"},
  };
  for (const auto& [status, body] : cases) {
    const std::string text = fetch_error_message(status, body);
    SCOPED_TRACE(text);
    EXPECT_FALSE(text.empty());
    for (unsigned char c : text) EXPECT_LT(c, 0x80U);
  }
  EXPECT_EQ(fetch_error_message(418, R"({"message":"teapot"})"),
            "The service returned an error (418): teapot");
}

TEST(ChatModels, OnlyChatModelsBeyondTheFirstThreeAreOffByDefault) {
  const auto model = [](std::string id, std::optional<std::string> type) {
    ModelInfo info{id, id};
    info.model_type = std::move(type);
    return info;
  };
  const std::vector<ModelInfo> models{
      model("a", "chat"),       model("qwen3-vl-plus", std::nullopt),
      model("b", std::nullopt), model("c", "chat"),
      model("d", "Chat"),       model("e", "chat")};
  EXPECT_EQ(default_disabled_beyond_top({"a", "qwen3-vl-plus", "b", "c", "d", "e", "f"}, models),
            (std::vector<std::string>{"e", "f"}));
  EXPECT_TRUE(default_disabled_beyond_top({"a", "b", "c"}, models).empty());
  EXPECT_FALSE(is_chat_model("d", "Chat"));
  EXPECT_TRUE(is_chat_model("x", std::nullopt));
}

}  // namespace
}  // namespace kelvane::sorbel
