// How a general session's first message names its task folder.
//
// A message asks to create something when it contains one of the intent phrases ("帮我写",
// "build a ", ...). Its topic is what remains after the request prefixes ("请帮我", "生成一个",
// "create a ", ...) are taken off its front and punctuation off both ends; the folder name keeps
// the topic's ASCII letters and digits and, for each Chinese character, the first letter of its
// Hanyu Pinyin reading (ICU's "Han-Latin" transliteration).
//
//   asks_to_create("帮我做一个贪吃蛇游戏");   // true
//   extract_topic("帮我做一个贪吃蛇游戏");    // "贪吃蛇游戏"
//   topic_folder_name("贪吃蛇游戏");          // "tcsyx"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::general_workspace {

inline constexpr std::size_t kMaxTopicFolderChars = 24;
inline constexpr std::string_view kFallbackTopicFolder = "topic";

// The text with every character mapped to its full lower case (ICU, root locale).
[[nodiscard]] std::string unicode_lower(std::string_view text);

// True when the lower-cased, trimmed message contains an intent phrase anywhere.
[[nodiscard]] bool asks_to_create(std::string_view message);

// The trimmed message without its request prefixes (taken off again and again, the first
// matching prefix of the table each time, compared lower-cased) and without white space and the
// punctuation ，。！？、：；,.!?:;"'“”‘’ at either end. Its case is kept.
[[nodiscard]] std::string extract_topic(std::string_view message);

// At most `kMaxTopicFolderChars` ASCII lower-case letters and digits: ASCII letters (lowered)
// and digits as they are, Chinese characters as the first letter of their Pinyin reading, every
// other character dropped; `kFallbackTopicFolder` when nothing remains.
[[nodiscard]] std::string topic_folder_name(std::string_view topic);

}  // namespace kelvane::general_workspace
