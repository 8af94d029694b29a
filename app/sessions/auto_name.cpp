/*
 * Decides whether a session's title may be replaced and turns raw model output into a usable one.
 * Titles are judged by comparison with fixed word lists, with the opening prompt and with
 * machine-made patterns, while the message scans pick out the conversation text to work from.
 * Cleaning runs in stages over decoded code points, because multi-byte quotes and punctuation must
 * be matched whole. No state is kept between calls; everything depends on the arguments.
 */
#include "app/sessions/auto_name.h"

#include <array>
#include <span>
#include <vector>

#include "app/session_handoff/titles.h"
#include "app/session_store/prompt_rule.h"
#include "app/session_store/search_text.h"
#include "app/sessions/session_service.h"
#include "engine/i18n/texts.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sessions {
namespace {

using session_handoff::looks_like_machine_title;
using session_handoff::prompt_title_candidate;
using vintrel::kernel::Message;
using vintrel::kernel::Role;

// Matched against the whole trimmed title, case included, so a longer title that merely begins
// with one of these is not generic.
constexpr std::array<std::string_view, 18> kGenericTitles = {
    "继续",         "继续处理", "继续吧", "帮我看看", "帮我看看这个问题",
    "帮我看看这个", "你好",     "对话",   "会话",     "新会话",
    "聊天",         "问答",     "帮忙",   "帮忙看看", "unknown",
    "untitled",     "无标题",   "未命名"};

constexpr std::array<std::string_view, 8> kLabelPrefixes = {
    "标题:", "标题：", "Title:", "title:", "主题:", "主题：", "Topic:", "topic:"};

// Besides white space.
constexpr std::array<char32_t, 11> kEndChars = {U'"',      U'\'',     U'`',      U'\u201C',
                                                U'\u201D', U'\u300A', U'\u300B', U'\u300C',
                                                U'\u300D', U'\u300E', U'\u300F'};
// Removed from the end only: ".gitignore rules." becomes ".gitignore rules".
constexpr std::array<char32_t, 10> kTrailingPunctuation = {
    U'!', U',', U'.', U';', U'?', U'\uFF01', U'\uFF0C', U'\uFF1B', U'\uFF1F', U'\u3002'};

// Both bounds are inclusive. Kana and full-width punctuation lie outside and count as non-CJK when
// the title's script is weighed.
constexpr char32_t kCjkFirst = 0x4E00;
constexpr char32_t kCjkLast = 0x9FFF;

bool is_blank(std::string_view text) {
  return vintrel::utf8::trim(text).empty();
}

template <std::size_t N>
bool is_one_of(char32_t c, const std::array<char32_t, N>& set) {
  for (const char32_t member : set) {
    if (member == c) return true;
  }
  return false;
}

bool strips_at_ends(char32_t c) {
  return vintrel::utf8::is_white_space(c) || is_one_of(c, kEndChars);
}

// The code points of `text`, decoded (invalid bytes as U+FFFD).
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = vintrel::utf8::decode_at(text, pos);
    out.push_back(decoded.code_point);
    pos += decoded.length;
  }
  return out;
}

// Reverses `code_points`, except that bytes which were invalid come back as an encoded U+FFFD.
std::string encode(std::span<const char32_t> points) {
  std::string out;
  for (const char32_t c : points) vintrel::utf8::append(out, c);
  return out;
}

// The first `max_words` runs of non-white-space, joined by single spaces.
std::string first_words(std::string_view text, std::size_t max_words) {
  // Collapsing first lets the loop treat a single space as the only separator.
  const std::string collapsed = session_store::collapse_whitespace(text);
  std::string out;
  std::size_t words = 0;
  std::size_t start = 0;
  while (start < collapsed.size() && words < max_words) {
    std::size_t end = collapsed.find(' ', start);
    if (end == std::string::npos) end = collapsed.size();
    if (!out.empty()) out += ' ';
    out.append(collapsed, start, end - start);
    ++words;
    // After the last word this is one past the size, which ends the loop.
    start = end + 1;
  }
  return out;
}

}  // namespace

bool title_matches_prompt(std::string_view title, std::string_view prompt) {
  const std::string_view name = vintrel::utf8::trim(title);
  // Without this, a blank title would equal the cut of a blank prompt and count as a match.
  if (name.empty()) return false;
  if (name == vintrel::utf8::take_chars(vintrel::utf8::trim(prompt), kPromptTitleChars)) {
    return true;
  }
  const std::optional<std::string> candidate = prompt_title_candidate(prompt);
  return candidate && name == *candidate;
}

bool is_generic_title(std::string_view title) {
  const std::string_view name = vintrel::utf8::trim(title);
  // A blank title counts as generic, whereas `title_matches_prompt` answers false for it.
  if (name.empty()) return true;
  // The default name of a new session in either interface language.
  if (vintrel::i18n::is_text_of(name, vintrel::i18n::TextKey::NewSessionName)) return true;
  for (const std::string_view generic : kGenericTitles) {
    if (name == generic) return true;
  }
  return false;
}

// Quotes go first, since a leading quote would hide the label from the prefix test. With quotes
// around it, "Title: Fix login." loses them, then the label, then the full stop, leaving "Fix
// login".
std::optional<std::string> clean_llm_title_output(std::string_view raw) {
  std::vector<char32_t> points = code_points(vintrel::utf8::trim(raw));
  // Both ends at once, so a wrapping pair and any white space inside it go in one pass.
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && strips_at_ends(points[first])) ++first;
  while (last > first && strips_at_ends(points[last - 1])) --last;
  std::string text = encode(std::span(points).subspan(first, last - first));

  for (const std::string_view prefix : kLabelPrefixes) {
    if (!text.starts_with(prefix)) continue;
    text = std::string(vintrel::utf8::trim(std::string_view(text).substr(prefix.size())));
    // One label at most is removed: "Title: Topic: x" keeps "Topic: x".
    break;
  }

  points = code_points(text);
  while (!points.empty() && is_one_of(points.back(), kTrailingPunctuation)) points.pop_back();
  // Trims again because dropping the mark from "Fix login !" exposes a space.
  text = std::string(vintrel::utf8::trim(encode(points)));
  // Output made only of quotes, spaces or punctuation ends here as no title.
  if (text.empty()) return std::nullopt;

  points = code_points(text);
  std::size_t cjk = 0;
  for (const char32_t c : points) {
    if (c >= kCjkFirst && c <= kCjkLast) ++cjk;
  }
  // Han characters filling at least half the code points, spaces included, select the character
  // limit. "修复登录bug" has 4 of 7 (8 < 7 fails) and is cut by characters; "修复 login" has 2 of 8 and
  // is cut by words.
  if (2 * cjk < points.size()) return first_words(text, kTitleMaxLatinWords);
  return std::string(vintrel::utf8::take_chars(text, kTitleMaxCjkChars));
}

std::optional<std::string>
SessionService::first_real_user_prompt(std::span<const Message> messages) {
  for (const Message& m : messages) {
    if (m.role != Role::User || !session_store::is_real_prompt(m) || is_blank(m.text)) continue;
    return m.text;
  }
  return std::nullopt;
}

std::vector<std::string> SessionService::recent_assistant_texts(std::span<const Message> messages,
                                                                std::size_t count,
                                                                std::size_t max_chars) {
  std::vector<std::string> texts;
  // Walks from the newest message, and skipped ones do not use up `count`.
  for (auto it = messages.rbegin(); it != messages.rend() && texts.size() < count; ++it) {
    if (it->role != Role::Assistant || is_blank(it->text)) continue;
    texts.emplace_back(vintrel::utf8::take_chars(it->text, max_chars));
  }
  // Restores conversation order: from A, B, C with a count of 2, C and B are collected and B, C
  // returned.
  return {texts.rbegin(), texts.rend()};
}

// Either test suffices; without a prompt only the machine-title test can allow overwriting.
bool SessionService::name_still_auto_overwritable(std::string_view name,
                                                  std::optional<std::string_view> prompt) {
  if (looks_like_machine_title(name)) return true;
  return prompt && title_matches_prompt(name, *prompt);
}

}  // namespace kelvane::sessions
