#include "app/general_workspace/topic.h"

#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::general_workspace {
namespace {

namespace utf8 = vintrel::utf8;

constexpr std::string_view kLogTag = "general_workspace";
// Hanyu Pinyin with the tone marks folded to plain ASCII letters ("ài" becomes "ai").
constexpr std::string_view kPinyinTransform = "Han-Latin; Latin-ASCII";

constexpr std::array<std::string_view, 34> kIntentPhrases = {
    "生成",       "创建",     "写一个",   "写个",    "做一个",   "做个",      "帮我做",
    "帮我写",     "帮我生成", "帮我创建", "开发",    "实现",     "编写",      "保存为",
    "导出",       "新建",     "写代码",   "写程序",  "做游戏",   "做个游戏",  "写网页",
    "做网页",     "做网站",   "小程序",   "脚手架",  "create ",  "create\n",  "generate ",
    "implement ", "scaffold", "write a ", "make a ", "build a ", "build an ",
};

// Order decides: the first prefix of the table that matches is taken off.
constexpr std::array<std::string_view, 49> kRequestPrefixes = {
    "请帮我",     "麻烦你",     "麻烦",        "请你",         "帮我",      "给我",
    "我想要",     "我想",       "请",          "帮我生成一个", "帮我生成",  "帮我创建一个",
    "帮我创建",   "帮我写一个", "帮我写个",    "帮我做一个",   "帮我做个",  "生成一个",
    "生成个",     "生成",       "创建一个",    "创建个",       "创建",      "写一个",
    "写个",       "做一个",     "做个",        "开发一个",     "开发个",    "开发",
    "实现一个",   "实现",       "编写一个",    "编写",         "来一个",    "来个",
    "make a ",    "make an ",   "build a ",    "build an ",    "create a ", "create an ",
    "write a ",   "write an ",  "generate a ", "generate an ", "generate ", "create ",
    "implement ",
};

constexpr std::u32string_view kTopicPunctuation = U"，。！？、：；,.!?:;\"'“”‘’";

bool is_topic_trim(char32_t c) {
  return utf8::is_white_space(c) || kTopicPunctuation.find(c) != std::u32string_view::npos;
}

// The byte offset after the first `count` characters of `text`.
std::size_t skip_chars(std::string_view text, std::size_t count) {
  return utf8::take_chars(text, count).size();
}

// The Pinyin transliterator, made once. ICU does not promise that one transliterator may serve
// several threads at a time, so every use holds the mutex.
class Pinyin {
 public:
  static Pinyin& instance() {
    static Pinyin pinyin;
    return pinyin;
  }

  // The first letter of the reading of a Chinese character; none for any other character and
  // for a character ICU has no reading of.
  std::optional<char> initial(char32_t c) {
    UErrorCode status = U_ZERO_ERROR;
    if (uscript_getScript(static_cast<UChar32>(c), &status) != USCRIPT_HAN || U_FAILURE(status)) {
      return std::nullopt;
    }
    if (!transliterator_) return std::nullopt;
    icu::UnicodeString text(static_cast<UChar32>(c));
    {
      std::lock_guard guard(mutex_);
      transliterator_->transliterate(text);
    }
    if (text.isEmpty()) return std::nullopt;
    const UChar first = text.charAt(0);
    if (first > 0x7F || !std::isalpha(static_cast<unsigned char>(first))) return std::nullopt;
    return static_cast<char>(std::tolower(static_cast<unsigned char>(first)));
  }

 private:
  Pinyin() {
    UErrorCode status = U_ZERO_ERROR;
    transliterator_.reset(icu::Transliterator::createInstance(
        icu::UnicodeString::fromUTF8(icu::StringPiece(
            kPinyinTransform.data(), static_cast<int32_t>(kPinyinTransform.size()))),
        UTRANS_FORWARD, status));
    if (U_FAILURE(status)) {
      // Without ICU's transliteration data every Chinese topic falls back to "topic"; say why once.
      vintrel::log::line(kLogTag,
                         std::string("Pinyin transliteration unavailable: ") + u_errorName(status));
      transliterator_.reset();
    }
  }

  std::mutex mutex_;
  std::unique_ptr<icu::Transliterator> transliterator_;
};

}  // namespace

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string lowered;
  wide.toUTF8String(lowered);
  return lowered;
}

bool asks_to_create(std::string_view message) {
  const std::string lowered = unicode_lower(utf8::trim(message));
  return std::any_of(kIntentPhrases.begin(), kIntentPhrases.end(), [&](std::string_view phrase) {
    return lowered.find(phrase) != std::string::npos;
  });
}

std::string extract_topic(std::string_view message) {
  // Made well-formed first, so that the walks below see whole characters only.
  std::string current(utf8::trim(utf8::decode_lossy(message)));
  bool removed = true;
  while (removed) {
    removed = false;
    const std::string lowered = unicode_lower(current);
    for (std::string_view prefix : kRequestPrefixes) {
      if (!lowered.starts_with(prefix)) continue;
      // The prefix is taken off the text itself, by its length in characters: lower-casing may
      // change byte lengths, but every prefix is ASCII or Chinese and maps character for
      // character.
      const std::string_view rest =
          std::string_view(current).substr(skip_chars(current, utf8::char_count(prefix)));
      current = std::string(utf8::trim_start(rest));
      removed = true;
      break;
    }
  }
  std::size_t begin = 0;
  std::size_t end = current.size();
  while (begin < end) {
    const utf8::Decoded d = utf8::decode_at(current, begin);
    if (!is_topic_trim(d.code_point)) break;
    begin += d.length;
  }
  // Back from the end one character at a time: the last one starts at the last byte that is not
  // a continuation byte.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(current[start]) & 0xC0) == 0x80) --start;
    const utf8::Decoded d = utf8::decode_at(current, start);
    if (start + d.length != end || !is_topic_trim(d.code_point)) break;
    end = start;
  }
  return current.substr(begin, end - begin);
}

std::string topic_folder_name(std::string_view topic) {
  std::string name;
  for (std::size_t pos = 0; pos < topic.size() && name.size() < kMaxTopicFolderChars;) {
    const utf8::Decoded d = utf8::decode_at(topic, pos);
    pos += d.length;
    const char32_t c = d.code_point;
    if (c < 0x80 && std::isalnum(static_cast<int>(c))) {
      name.push_back(static_cast<char>(std::tolower(static_cast<int>(c))));
      continue;
    }
    if (const std::optional<char> initial = Pinyin::instance().initial(c)) name.push_back(*initial);
  }
  if (name.empty()) return std::string(kFallbackTopicFolder);
  return name;
}

}  // namespace kelvane::general_workspace
