// The pieces of automatic session naming that belong to the store: which texts the model is shown,
// how its answer is cleaned, which titles say nothing, and the guard that decides whether the
// current name is still an automatic one that a model title may replace.
//
// All are pure functions of their arguments; none touches the database. Characters are Unicode
// scalar values; "blank" is empty or white space only.
//
//   auto prompt = SessionService::first_real_user_prompt(read.session.messages);
//   auto replies = SessionService::recent_assistant_texts(read.session.messages, 2, 200);
//   std::optional<std::string> title = clean_llm_title_output(answer);
//   if (title && !is_generic_title(*title)) ...
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::sessions {

// The automatic title of a prompt is its first 40 characters (trimmed), as the save writes it.
inline constexpr std::size_t kPromptTitleChars = 40;
// What the naming prompt asks of the model: at most 15 characters of Chinese, 6 English words.
inline constexpr std::size_t kTitleMaxCjkChars = 15;
inline constexpr std::size_t kTitleMaxLatinWords = 6;

// True when the trimmed title is the automatic one made from the prompt: its first 40 characters
// (trimmed), or the prompt's title candidate. A blank title gives false.
[[nodiscard]] bool title_matches_prompt(std::string_view title, std::string_view prompt);

// True for a blank title or one of the fixed generic titles ("继续", "新会话", "untitled", ...),
// compared byte for byte after trimming.
[[nodiscard]] bool is_generic_title(std::string_view title);

// The model's answer as a title: quotes and brackets stripped off both ends, one label prefix
// ("标题：", "Title:", ...) removed, trailing punctuation dropped, then cut to 6 words (mostly
// Latin text) or 15 characters (mostly CJK); none when nothing is left.
[[nodiscard]] std::optional<std::string> clean_llm_title_output(std::string_view raw);

}  // namespace kelvane::sessions
