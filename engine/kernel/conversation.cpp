/*
 * Reshapes message lists so that they stay valid and small enough to send: it mends the pairing of
 * tool calls and results, folds old images, and works out what a compaction plan would leave. The
 * static repairs edit the list they are given, while `prepare_plan` builds a new list beside the
 * conversation and leaves the stored one as it was. Its steps run in a fixed order: cut, rewrite
 * by old index, append the trailer, repair the pairing, then compare sizes. Context figures live
 * in the newest assistant message's `meta`, which `last_pressure` reads and a compaction scales
 * down.
 */
#include "engine/kernel/conversation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "engine/kernel/cancelled_call.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::kernel {
namespace {

constexpr std::string_view kElapsedPrefix = "[elapsed:";
constexpr std::size_t kStubFirstLineChars = 80;

std::size_t total_size(std::span<const Message> messages) {
  std::size_t total = 0;
  for (const Message& message : messages) total += message_size(message);
  return total;
}

std::size_t total_image_bytes(const std::vector<Message>& messages) {
  std::size_t total = 0;
  for (const Message& message : messages) {
    for (const ImageContent& image : message.images) total += image.data.size();
  }
  return total;
}

// Removes the first image of the earliest message that has one; returns its data size.
std::size_t fold_oldest_image(std::vector<Message>& messages) {
  for (Message& message : messages) {
    if (message.images.empty()) continue;
    const std::size_t bytes = message.images.front().data.size();
    message.images.erase(message.images.begin());
    // The notice goes in once per message, so a message that loses three images still carries one
    // notice. Its text does not count toward the image total the caller is lowering.
    if (message.text.find(kFoldedImagesNotice) == std::string::npos) {
      if (!message.text.empty()) message.text += '\n';
      message.text += kFoldedImagesNotice;
    }
    return bytes;
  }
  return 0;
}

// Rescales the newest assistant reply's context figures to a list that shrank by `ratio`.
void rescale_newest_assistant(std::vector<Message>& messages, double ratio) {
  const auto newest = std::find_if(messages.rbegin(), messages.rend(),
                                   [](const Message& m) { return m.role == Role::Assistant; });
  // When the compaction dropped every assistant message, or the newest has no figures, there is
  // nothing to rescale.
  if (newest == messages.rend() || !newest->meta) return;
  MessageMeta& meta = *newest->meta;
  meta.utilization = static_cast<float>(static_cast<double>(meta.utilization) * ratio);
  // With a ratio of 0.25, 80000 used tokens become 20000. Without this, `last_pressure` would go
  // on reporting the fill level from before the compaction. The window itself does not change.
  const double used = std::round(static_cast<double>(meta.used_tokens) * ratio);
  meta.used_tokens = static_cast<std::uint32_t>(
      std::clamp(used, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

// `Conversation::repair_pairing`, keeping `origins` (when given) parallel to the list: a result
// filled in for an unanswered call takes the origin of the call's message.
void repair_pairing_tracked(std::vector<Message>& messages, std::vector<std::size_t>* origins) {
  std::vector<Message> repaired;
  std::vector<std::size_t> repaired_origins;
  repaired.reserve(messages.size());
  if (origins != nullptr) repaired_origins.reserve(origins->size());
  // Moves the message out of the old list, so anything still needed from it must be copied first.
  const auto keep = [&](std::size_t at) {
    repaired.push_back(std::move(messages[at]));
    if (origins != nullptr) repaired_origins.push_back((*origins)[at]);
  };

  std::size_t i = 0;
  while (i < messages.size()) {
    const std::size_t at = i++;
    const Message& message = messages[at];
    if (message.role == Role::Tool) continue;  // a result with no call right before it
    if (message.role != Role::Assistant || message.tool_calls.empty()) {
      keep(at);
      continue;
    }

    std::vector<std::string> call_ids;
    call_ids.reserve(message.tool_calls.size());
    // The ids are copied because `keep` below empties the message they come from.
    for (const ToolCall& call : message.tool_calls) call_ids.push_back(call.id);
    keep(at);

    std::unordered_set<std::string> answered;
    // Only the unbroken run of tool messages right after the call counts. For calls a and b
    // followed by result a, a user message and result b, the late b is dropped by the outer loop
    // and b is answered as cancelled instead.
    for (; i < messages.size() && messages[i].role == Role::Tool; ++i) {
      const Message& result = messages[i];
      if (!result.tool_call_id) continue;
      const std::string& id = *result.tool_call_id;
      const bool ours = std::find(call_ids.begin(), call_ids.end(), id) != call_ids.end();
      // Skips results for foreign ids and second answers to the same id; the first answer wins.
      if (!ours || !answered.insert(id).second) continue;
      keep(i);
    }
    // Filled-in results follow the real ones, in the order of the calls.
    for (const std::string& id : call_ids) {
      if (answered.contains(id)) continue;
      repaired.push_back(Message::tool_result(id, kCancelledCallResult, /*is_error=*/true));
      if (origins != nullptr) repaired_origins.push_back((*origins)[at]);
    }
  }
  messages = std::move(repaired);
  if (origins != nullptr) *origins = std::move(repaired_origins);
}

}  // namespace

// Counts text, ids, reasoning text and call arguments in bytes. Image data and `reasoning_blocks`
// are left out, so removing only those does not make a list smaller in the eyes of `prepare_plan`.
std::size_t message_size(const Message& message) {
  std::size_t bytes = message.text.size();
  if (message.tool_call_id) bytes += message.tool_call_id->size();
  if (message.reasoning) bytes += message.reasoning->size();
  for (const ToolCall& call : message.tool_calls) {
    bytes += call.id.size() + call.name.size() + call.arguments.size();
  }
  return bytes;
}

// Returns a count of leading messages, not an index: for system, synthetic user, typed user,
// assistant it is 3. Without a typed user message only a leading system message is covered.
std::size_t Conversation::sacred_floor() const {
  if (messages.empty()) return 0;
  const auto first_typed = std::find_if(messages.begin(), messages.end(), [](const Message& m) {
    return m.role == Role::User && !m.synthetic;
  });
  if (first_typed != messages.end()) {
    return static_cast<std::size_t>(first_typed - messages.begin()) + 1;
  }
  return messages.front().role == Role::System ? 1 : 0;
}

ContextPressure Conversation::last_pressure() const {
  const auto newest = std::find_if(messages.rbegin(), messages.rend(),
                                   [](const Message& m) { return m.role == Role::Assistant; });
  // An older reply is not consulted when the newest has no figures; the result is then empty.
  if (newest == messages.rend() || !newest->meta) return {};
  return {newest->meta->ctx_window, newest->meta->used_tokens, newest->meta->utilization};
}

void Conversation::repair_pairing(std::vector<Message>& messages) {
  repair_pairing_tracked(messages, nullptr);
}

ImageFold Conversation::fold_oldest_images_to_budget(std::vector<Message>& messages,
                                                     std::size_t budget_bytes) {
  std::size_t total = total_image_bytes(messages);
  if (total <= budget_bytes) return {};

  std::size_t images = 0;
  for (const Message& message : messages) images += message.images.size();

  ImageFold fold;
  // Stops as soon as the rest fits: three images of 6 bytes against a budget of 14 fold one and
  // leave 12. The last image is handled apart, since losing it sets `all_folded`.
  while (total > budget_bytes && images >= 2) {
    total -= fold_oldest_image(messages);
    --images;
    ++fold.folded;
    if (total <= budget_bytes) return fold;
  }
  if (images == 1) {
    fold_oldest_image(messages);
    ++fold.folded;
  }
  fold.all_folded = true;
  return fold;
}

PreparedCompaction Conversation::prepare_plan(const CompactionPlan& plan, std::size_t floor) const {
  const std::size_t n = messages.size();
  PreparedCompaction prepared;
  prepared.epoch_before = epoch;
  prepared.epoch_after = epoch;
  prepared.bytes_before = total_size(messages);

  const std::size_t kept_floor = std::min(floor, n);
  // Clamping keeps the cut between the floor and the end, whatever the plan says. With 10
  // messages, a floor of 2 and a drop from 1 to 6, messages 2 to 5 go; a reversed range drops
  // nothing.
  const std::size_t head_end = std::min(n, std::max(plan.drop_start, kept_floor));
  const std::size_t tail_start = std::max(std::min(plan.drop_end, n), head_end);
  const bool has_summary = plan.summary.has_value();

  std::vector<Message> result(messages.begin(), messages.begin() + head_end);
  if (has_summary) result.push_back(Message::synthetic_user(*plan.summary));
  result.insert(result.end(), messages.begin() + tail_start, messages.end());
  std::vector<std::size_t> origins;
  origins.reserve(result.size() + 1);
  for (std::size_t i = 0; i < head_end; ++i) origins.push_back(i);
  // The summary takes the index where the cut begins as its origin.
  if (has_summary) origins.push_back(head_end);
  for (std::size_t i = tail_start; i < n; ++i) origins.push_back(i);

  // Where old index i lands in the new list, when it is kept and above the floor.
  const auto target = [&](std::size_t i) -> std::optional<std::size_t> {
    if (i < kept_floor) return std::nullopt;
    std::size_t at = 0;
    if (i < head_end) {
      at = i;
    } else if (i >= tail_start && i < n) {
      // In the example above, with a summary, old message 6 lands at 6 - 6 + 2 + 1 = 3.
      at = i - tail_start + head_end + (has_summary ? 1 : 0);
    } else {
      return std::nullopt;
    }
    if (at >= result.size()) return std::nullopt;
    return at;
  };

  // Plan indexes refer to the old list, so rewrites must come before the repair, which can shift
  // positions. Indexes below the floor or inside the cut are ignored.
  for (const auto& [index, text] : plan.stub_rewrites) {
    if (const auto at = target(index)) result[*at].text = text;
  }
  for (const std::size_t index : plan.strip_reasoning) {
    if (const auto at = target(index)) {
      result[*at].reasoning.reset();
      result[*at].reasoning_blocks.clear();
    }
  }
  if (plan.trailer) {
    result.push_back(Message::synthetic_user(*plan.trailer));
    // One past the last old index, as the trailer stems from no old message.
    origins.push_back(n);
  }

  repair_pairing_tracked(result, &origins);
  prepared.bytes_after = total_size(result);
  // A plan that saves no bytes is returned uncommitted, with the epoch unchanged and no messages.
  // This also keeps the division below from meeting a zero, since an empty list can't shrink.
  if (prepared.bytes_after >= prepared.bytes_before) return prepared;

  rescale_newest_assistant(result, static_cast<double>(prepared.bytes_after) /
                                       static_cast<double>(prepared.bytes_before));
  prepared.committed = true;
  prepared.epoch_after = epoch + 1;
  // The net change in count: dropping four messages and adding a summary gives 3. The check avoids
  // unsigned wraparound when the list grew.
  prepared.removed = n > result.size() ? n - result.size() : 0;
  prepared.messages = std::move(result);
  prepared.origins = std::move(origins);
  return prepared;
}

SessionSnapshot SessionSnapshot::from_conversation(const Conversation& conversation) {
  SessionSnapshot snapshot;
  snapshot.messages = conversation.messages;
  snapshot.epoch = conversation.epoch;
  for (const Message& message : conversation.messages) {
    if (!message.meta) continue;
    // Messages without `meta` don't take part, so both maxima keep their initial values when none
    // has it.
    snapshot.max_turn_id = std::max(snapshot.max_turn_id, message.meta->turn_id);
    snapshot.max_request_id = std::max(snapshot.max_request_id, message.meta->request_id);
  }
  return snapshot;
}

std::string build_compact_stub(std::string_view tool_name, std::string_view output, bool ok) {
  const std::vector<std::string_view> lines = text::split_lines(output);
  std::string_view first = lines.empty() ? std::string_view("(empty)") : lines.front();
  // An elapsed-time line says little about the output, so the second line is shown when there is
  // one. The line count still includes it: two lines, the second "done", from tool `x` give "[x
  // ok: 2 lines, first: done]".
  if (first.size() > 8 && first.starts_with(kElapsedPrefix) && lines.size() > 1) first = lines[1];
  first = utf8::take_chars(first, kStubFirstLineChars);

  std::string stub = "[";
  stub += tool_name;
  stub += ok ? " ok: " : " FAILED: ";
  stub += std::to_string(lines.size());
  stub += " lines, first: ";
  stub += first;
  stub += ']';
  return stub;
}

}  // namespace vintrel::kernel
