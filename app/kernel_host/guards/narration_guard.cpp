/*
 * Counts how many substantial model replies in a row say nearly the same thing with no successful
 * file write between them, and cuts off the third and each later one. The hook passes each reply
 * to the shared state, which normalises it, compares it with the last substantial reply and
 * returns the running count. The middleware reports the start and end of write calls to that same
 * state, matched by call id. Each method of the shared state takes its mutex, so hook and
 * middleware may call in from different threads.
 */
#include "app/kernel_host/guards/narration_guard.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "engine/kernel/conversation.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::narration_guard {
namespace {

using vintrel::kernel::BeforeOutcome;

// Matched against the start of the last user message once leading white space is gone, for
// messages that do not carry the `internal_origin` mark.
constexpr std::string_view kInternalPrefixes[] = {
    "[Auto-read from error:",  "[Additional context from user]:",
    "[Context was compressed", "Output limit hit.",
    "[Agent nudge:",           "[Goal continuation]"};

bool is_write_tool(std::string_view tool) {
  return std::find(std::begin(kNarrationWriteTools), std::end(kNarrationWriteTools), tool) !=
         std::end(kNarrationWriteTools);
}

// Unicode's alphabetic characters and its numbers (decimal digits, letter and other numbers).
bool is_letter_or_digit(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(code));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The distinct words of a text split at spaces; repeated spaces add no empty word. The views point
// into `text`, so it must outlive the set.
std::set<std::string_view> word_set(std::string_view text) {
  std::set<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.insert(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

}  // namespace

std::string normalize_narration(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t at = 0; at < text.size();) {
    const vintrel::utf8::Decoded d = vintrel::utf8::decode_at(text, at);
    if (d.valid && is_letter_or_digit(d.code_point)) {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      vintrel::utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.code_point))));
    } else {
      gap = true;
    }
    at += d.length;
  }
  return out;
}

bool near_identical(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Equality was tested first, so two short texts still match when they are the same.
  if (a.size() < kMinNarrationBytes || b.size() < kMinNarrationBytes) return false;
  const auto wa = word_set(a);
  const auto wb = word_set(b);
  std::size_t shared = 0;
  for (const std::string_view w : wa) shared += wb.count(w);
  // The union counts shared words once. With 10 and 9 words of which 8 are shared it is 11, and 8
  // >= 7.92 matches; with 7 shared it is 12, and 7 < 8.64 does not.
  const std::size_t all = wa.size() + wb.size() - shared;
  return shared > 5 && all > 0 && static_cast<double>(shared) >= 0.72 * static_cast<double>(all);
}

bool continues_previous_turn(const vintrel::kernel::Conversation& conversation) {
  const auto& messages = conversation.messages;
  // Searching from the back lets the latest user message alone decide; without one the turn counts
  // as new.
  const auto last_user =
      std::find_if(messages.rbegin(), messages.rend(), [](const vintrel::kernel::Message& m) {
        return m.role == vintrel::kernel::Role::User;
      });
  if (last_user == messages.rend()) return false;
  if (last_user->internal_origin) return true;
  const std::string_view text = vintrel::utf8::trim_start(last_user->text);
  return std::any_of(std::begin(kInternalPrefixes), std::end(kInternalPrefixes),
                     [text](std::string_view prefix) { return text.starts_with(prefix); });
}

void NarrationLoopShared::write_started(std::string_view call_id) {
  const std::lock_guard lock(mutex_);
  pending_writes_.emplace(call_id);
}

void NarrationLoopShared::write_finished(std::string_view call_id, bool succeeded) {
  const std::lock_guard lock(mutex_);
  const auto found = pending_writes_.find(call_id);
  // The middleware reports the end of every tool call it sees, so calls that were never noted as
  // writes stop here.
  if (found == pending_writes_.end()) return;
  pending_writes_.erase(found);
  // A failed write leaves the pending set but does not break the run of repeats.
  if (!succeeded) return;
  wrote_ = true;
  repeat_count_ = 0;
  previous_.reset();
}

// Each reply is compared with the substantial one just before it, not with the first of the run. A
// reply under the minimum returns before any state changes, so it neither extends nor breaks a
// run: the same long text before and after a "Done." still counts 2.
std::optional<std::uint32_t> NarrationLoopShared::judge(std::string_view text) {
  std::string normalized = normalize_narration(text);
  if (normalized.size() < kMinNarrationBytes) return std::nullopt;
  const std::lock_guard lock(mutex_);
  std::uint32_t count = 1;
  if (previous_ && near_identical(normalized, *previous_) && !wrote_) {
    // The count stays at its maximum; wrapping to 0 would let the repeats through again.
    count = repeat_count_ == std::numeric_limits<std::uint32_t>::max() ? repeat_count_
                                                                       : repeat_count_ + 1;
  }
  repeat_count_ = count;
  previous_ = std::move(normalized);
  wrote_ = false;
  return count;
}

void NarrationLoopShared::reset() {
  const std::lock_guard lock(mutex_);
  pending_writes_.clear();
  previous_.reset();
  repeat_count_ = 0;
  wrote_ = false;
}

BeforeOutcome NarrationLoopMiddleware::before(vintrel::kernel::ToolCall& call,
                                              const vintrel::kernel::Tool& /*tool*/,
                                              const vintrel::kernel::RequestCtx& /*requests*/) {
  if (is_write_tool(call.name)) shared_->write_started(call.id);
  return BeforeOutcome::Continue{};
}

std::optional<std::string> NarrationLoopMiddleware::after(vintrel::kernel::ToolResult& result,
                                                          const vintrel::kernel::Tool* /*tool*/) {
  // An error result counts as a write that did not happen.
  shared_->write_finished(result.call_id, !result.is_error);
  return std::nullopt;
}

void NarrationLoopHook::turn_start(vintrel::kernel::Conversation& conversation) {
  if (!continues_previous_turn(conversation)) shared_->reset();
}

void NarrationLoopHook::on_model_response(vintrel::kernel::Message& reply) {
  (void)judge_response(reply.text, reply.tool_calls);
}

bool NarrationLoopHook::judge_response(std::string& text,
                                       std::vector<vintrel::kernel::ToolCall>& tool_calls) {
  // Judged before the text is rewritten, so the next reply is compared with the model's own words
  // and not with the stop notice.
  const auto count = shared_->judge(text);
  // Counts 1 and 2 pass untouched. The count goes on rising after a stop, so a fourth repeat is
  // cut as well.
  if (!count || *count <= 2) return false;
  tool_calls.clear();
  const std::string trimmed(vintrel::utf8::trim(text));
  if (trimmed.empty()) {
    text = std::string(kNarrationStopNotice);
  } else if (trimmed.find(kNarrationStopNotice) == std::string::npos) {
    text = trimmed + "\n\n" + std::string(kNarrationStopNotice);
  }
  return true;
}

}  // namespace kelvane::narration_guard
