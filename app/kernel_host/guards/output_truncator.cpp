/*
 * Shortens oversized successful output to its start and end around a marker. `before` notes the
 * tool name under the call id, and `after` takes that note out to decide whether the result may be
 * cut, then rewrites `result.output` in place. A result whose id was never noted stays as it is.
 * The mutex guards only the notes, so the cutting itself runs outside the lock.
 */
#include "app/kernel_host/guards/output_truncator.h"

#include <array>
#include <string>
#include <string_view>

#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::output_truncator {

using vintrel::kernel::BeforeOutcome;

bool is_truncated_tool(std::string_view tool) {
  static constexpr std::array<std::string_view, 5> kTools = {"bash", "read_file", "grep",
                                                             "list_directory", "glob"};
  for (const std::string_view name : kTools) {
    if (name == tool) return true;
  }
  return false;
}

std::optional<std::string> truncated_output(std::string_view output) {
  // Byte length bounds the character count from above: nothing to count for short outputs.
  if (output.size() <= kCapChars) return std::nullopt;
  const std::size_t chars = vintrel::utf8::char_count(output);
  // The cap is larger than head and tail together, so from here on the subtractions cannot wrap
  // and the two parts cannot overlap.
  if (chars <= kCapChars) return std::nullopt;
  const std::string_view head = vintrel::utf8::take_chars(output, kHeadChars);
  // The tail starts after the first (chars - tail) characters.
  const std::string_view before_tail = vintrel::utf8::take_chars(output, chars - kTailChars);
  // For 100,000 characters the tail starts after the first 70,000 and 40,000 are omitted. The byte
  // size of that prefix is the tail's byte offset.
  const std::string_view tail = output.substr(before_tail.size());
  const std::string omitted = std::to_string(chars - kHeadChars - kTailChars);
  const std::string cap = std::to_string(kCapChars);
  std::string out(head);
  out += vintrel::text::fill_text(kOmittedMarker, {omitted, cap});
  out += tail;
  return out;
}

BeforeOutcome OutputTruncator::before(vintrel::kernel::ToolCall& call,
                                      const vintrel::kernel::Tool& /*tool*/,
                                      const vintrel::kernel::RequestCtx& /*requests*/) {
  if (is_truncated_tool(call.name)) {
    const std::lock_guard lock(mutex_);
    pending_.insert_or_assign(call.id, call.name);
  }
  return BeforeOutcome::Continue{};
}

std::optional<std::string> OutputTruncator::after(vintrel::kernel::ToolResult& result,
                                                  const vintrel::kernel::Tool* /*tool*/) {
  std::string name;
  {
    const std::lock_guard lock(mutex_);
    const auto found = pending_.find(result.call_id);
    if (found == pending_.end()) return std::nullopt;
    name = std::move(found->second);
    // Removed before the result is examined, so failed calls leave no note behind either.
    pending_.erase(found);
  }
  if (result.is_error || !is_truncated_tool(name)) return std::nullopt;
  if (auto cut = truncated_output(result.output)) result.output = std::move(*cut);
  return std::nullopt;
}

}  // namespace kelvane::output_truncator
