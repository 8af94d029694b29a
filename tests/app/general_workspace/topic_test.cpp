/*
 * Checks the text steps that turn a first message into a folder name: detecting a request to
 * create, cutting the message down to its topic, and reducing the topic to a short ASCII name. The
 * main table feeds each extracted topic into the naming step, so a wrong topic can fail both
 * checks.
 */
#include "app/general_workspace/topic.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvane::general_workspace {
namespace {

TEST(TopicTest, NamesTheTaskFolderFromTheFirstMessage) {
  struct Case {
    std::string_view message;
    bool asks;
    std::string_view topic;
    std::string_view folder;
  };
  // Chinese characters contribute their pinyin initials, so "贪吃蛇游戏" gives "tcsyx". Names stop at
  // 24 characters, which cuts the 30-character topic after "x", and "topic" stands in when nothing
  // usable remains. "creates" isn't the verb "create".
  const Case cases[] = {
      {"帮我做一个贪吃蛇游戏", true, "贪吃蛇游戏", "tcsyx"},
      {"Create a React app!", true, "React app", "reactapp"},
      {"请帮我请帮我生成一个网站", true, "网站", "wz"},
      {"Please BUILD A site", true, "Please BUILD A site", "pleasebuildasite"},
      {"  我想要 写一个「计算器」。 ", true, "「计算器」", "jsq"},
      {"implement   LRU cache v2", true, "LRU cache v2", "lrucachev2"},
      {"create\nnotes", true, "create\nnotes", "createnotes"},
      {"解释一下这段代码", false, "解释一下这段代码", "jsyxzddm"},
      {"creates nothing", false, "creates nothing", "createsnothing"},
      {"生成 ！？★", true, "★", "topic"},
      {"写一个 éèç", true, "éèç", "topic"},
      {"帮我写个abcdefghijklmnopqrstuvwxyz0123", true, "abcdefghijklmnopqrstuvwxyz0123",
       "abcdefghijklmnopqrstuvwx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(asks_to_create(c.message), c.asks);
    const std::string topic = extract_topic(c.message);
    EXPECT_EQ(topic, c.topic);
    EXPECT_EQ(topic_folder_name(topic), c.folder);
  }
}

TEST(TopicTest, TrimsPunctuationAndWhiteSpaceFromBothEnds) {
  struct Case {
    std::string_view message;
    std::string_view topic;
  };
  // Full-width and ASCII marks are both trimmed, as is the ideographic space U+3000; blanks inside
  // stay.
  const Case cases[] = {
      {"“贪吃蛇”", "贪吃蛇"},
      {"‘x’，。！？、：；,.!?:;\"'", "x"},
      {"\u3000a b\u3000", "a b"},
      {"！？", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(extract_topic(c.message), c.topic);
  }
}

TEST(TopicTest, LowerCasesEveryScript) {
  EXPECT_EQ(unicode_lower("ÄBC Straße ÉTÉ"), "äbc straße été");
}

}  // namespace
}  // namespace kelvane::general_workspace
