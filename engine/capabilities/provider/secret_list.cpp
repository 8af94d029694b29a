/*
 * Takes credentials out of text in two passes: first each secret registered through `add`, then
 * whatever token follows "bearer ". The mutex guards the list, so one thread may add while another
 * hides; the bearer pass shares no state and runs after the lock is released.
 */
#include "engine/capabilities/provider/secret_list.h"

#include <algorithm>

#include "engine/toolkit/text.h"

namespace vintrel::provider {
namespace {

constexpr std::string_view kBearer = "bearer ";

// A byte that ends a token: white space, quotes and the punctuation that JSON and prose put
// after one.
bool ends_token(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == ',' ||
         c == ';' || c == ')' || c == ']' || c == '}' || c == '<' || c == '>' || c == '\\';
}

}  // namespace

void SecretList::add(std::string_view secret) {
  if (secret.empty()) return;
  const std::lock_guard lock(mutex_);
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.emplace_back(secret);
  // Longest first: a secret that contains a shorter one is replaced whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string SecretList::hide(std::string text) const {
  {
    const std::lock_guard lock(mutex_);
    for (const std::string& secret : secrets_) text::replace_all(text, secret, kHiddenSecret);
  }
  return hide_bearer_tokens(std::move(text));
}

std::string hide_bearer_tokens(std::string text) {
  // The lowered copy serves the search only; offsets found in it index `text`, so both must keep
  // the same length.
  const std::string lowered = text::ascii_lower(text);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = lowered.find(kBearer); at != std::string::npos;
       at = lowered.find(kBearer, at + 1)) {
    std::size_t start = at + kBearer.size();
    while (start < text.size() && text[start] == ' ') ++start;
    // For "Bearer abc, x" `start` is 7 and `end` is 10, so the comma and the rest survive.
    std::size_t end = start;
    while (end < text.size() && !ends_token(text[end])) ++end;
    // The first pass may already have left "***" here; such a token, or an empty one, is not
    // replaced again.
    if (end == start || text.compare(start, end - start, kHiddenSecret) == 0) continue;
    out.append(text, copied, start - copied);
    out.append(kHiddenSecret);
    copied = end;
    // The loop's `at + 1` then resumes exactly at `end`.
    at = end - 1;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace vintrel::provider
