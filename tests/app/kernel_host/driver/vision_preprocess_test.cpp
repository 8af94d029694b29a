/*
 * Pins the exact wording of the three text steps around an image caption. `vision_prompt` turns a
 * question and an image count into the request prompt, `parse_caption_response` turns the
 * service's JSON body into a caption or an error, and `merge_caption` joins the caption and the
 * question into one text. The tests call plain functions and share nothing but `kDetails`.
 */
#include "app/kernel_host/driver/vision_preprocess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::kernel_host::vision_preprocess {
namespace {

// Common to the one-image and the many-image prompt. It needs `std::string(...)` at each use
// because a `string_view` can't be joined to a literal with `+`.
constexpr std::string_view kDetails =
    "Include UI text, code, errors, layout, and any visible details needed to implement or debug.";

TEST(VisionPrompt, OneImageWithAQuestion) {
  EXPECT_EQ(vision_prompt("  为什么报错？ \n", 1),
            "Describe the image for a text-only coding assistant. " + std::string(kDetails) +
                " If the user question is in Chinese, reply in Chinese; otherwise English. Be "
                "concise but complete.\n\nUser question:\n为什么报错？");
}

TEST(VisionPrompt, ThreeImagesAndABlankQuestionNameTheCountTwice) {
  // A question of blanks trims to nothing, so the "User question:" part goes and the reply
  // language follows the image text instead of the question.
  EXPECT_EQ(vision_prompt(" \t", 3),
            "Describe all 3 images for a text-only coding assistant. Cover every image separately "
            "and in order, each on its own line starting with 图1:, 图2: and so on up to 图3:. "
            "Never merge them into one description and never skip one. " +
                std::string(kDetails) +
                " Reply in Chinese if the image text is Chinese; otherwise English. Be concise but "
                "complete.");
}

TEST(VisionPrompt, NoImagesUseTheSingleImageWording) {
  EXPECT_EQ(vision_prompt("", 0), vision_prompt("", 1));
  EXPECT_EQ(merge_caption("", "d", 0), "[图片识别]\nd");
}

TEST(ParseCaptionResponse, ReadsTheFirstChoiceOrSaysWhyNot) {
  struct Case {
    std::string_view name;
    std::string_view body;
    bool ok;
    std::string text;
  };
  // An `error` key decides the result even when it is null or when `choices` holds a caption. Just
  // an object with a `message` adds detail after the colon.
  const std::vector<Case> cases = {
      {"content",
       R"({"choices":[{"message":{"content":"  a button \n"}},{"message":{"content":"x"}}]})", true,
       "a button"},
      {"error message", R"({"error":{"message":"quota"},"choices":[]})", false,
       "图片识别服务返回错误：quota"},
      {"error string beats choices", R"({"error":"boom","choices":[{"message":{"content":"x"}}]})",
       false, "图片识别服务返回错误"},
      {"error null", R"({"error":null})", false, "图片识别服务返回错误"},
      {"empty choices", R"({"choices":[]})", false, "图片识别结果为空"},
      {"blank content", R"({"choices":[{"message":{"content":"  "}}]})", false, "图片识别结果为空"},
      {"content not text", R"({"choices":[{"message":{"content":[1]}}]})", false,
       "图片识别结果为空"},
      {"array", "[1]", false, "图片识别结果为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto caption = parse_caption_response(c.body);
    // Must be an ASSERT: the next line reads the caption or the error according to `c.ok`, and
    // reading the absent one is undefined.
    ASSERT_EQ(caption.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *caption : caption.error().message, c.text);
  }
}

TEST(ParseCaptionResponse, TextThatIsNotJsonNamesTheParseFailure) {
  auto caption = parse_caption_response("<html>");
  ASSERT_FALSE(caption);
  // `rfind(prefix, 0) == 0` means "starts with"; the parser's own words after the prefix stay free
  // to change.
  EXPECT_EQ(caption.error().message.rfind("解析图片识别响应失败：", 0), 0U);
}

TEST(MergeCaption, PutsTheBlockBeforeTheQuestion) {
  // A blank question leaves no empty line behind the caption, and the count enters the heading
  // from two images on.
  EXPECT_EQ(merge_caption("   ", " \n a red error \n", 1), "[图片识别]\na red error");
  EXPECT_EQ(merge_caption(" fix it ", "two screens", 2),
            "[图片识别 \u00b7 共 2 张]\ntwo screens\n\nfix it");
}

}  // namespace
}  // namespace kelvane::kernel_host::vision_preprocess
