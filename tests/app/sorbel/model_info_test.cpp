#include "app/sorbel/model_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/toolkit/json.h"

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

}  // namespace
}  // namespace kelvane::sorbel
