/*
 * Recognises anchors in a conversation, takes the summary body back out of one and builds the text
 * of a new one from a model's reply. Reading accepts reworded headers by their opening words,
 * while building strips only the exact current header before adding a fresh frame.
 */
#include "engine/capabilities/compaction/anchor.h"

#include <algorithm>

#include "engine/toolkit/utf8.h"

namespace vintrel::compaction {
namespace {

using kernel::Message;
using kernel::Role;

// How the header begins; an older or reworded header is recognised by this alone.
constexpr std::string_view kHeaderOpening = "[Compressed summary of EARLIER conversation context";

std::string_view drop_prefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

}  // namespace

bool is_anchor_message(const Message& message) {
  return (message.role == Role::System || message.role == Role::User) && message.synthetic &&
         message.text.starts_with(kAnchorMarker);
}

bool all_anchor_messages(std::span<const Message> messages) {
  return std::all_of(messages.begin(), messages.end(), is_anchor_message);
}

std::optional<std::string> find_prior_anchor(std::span<const Message> span) {
  // Messages run oldest first, so searching from the back finds the newest anchor. If its body is
  // empty, older anchors are not tried.
  const auto newest = std::find_if(span.rbegin(), span.rend(), is_anchor_message);
  if (newest == span.rend()) return std::nullopt;

  std::string_view body = utf8::trim_start(drop_prefix(newest->text, kAnchorMarker));
  if (body.starts_with(kHeaderOpening)) {
    // The header ends at the first ']', so its wording must not contain an earlier one, or the
    // rest of it would be read as summary.
    const std::size_t close = body.find(']');
    if (close != std::string_view::npos) body.remove_prefix(close + 1);
  }
  body = utf8::trim(body);
  if (body.empty()) return std::nullopt;
  return std::string(body);
}

std::optional<std::string> anchor_text_from_reply(std::string_view reply) {
  std::string_view body = utf8::trim(reply);
  // The marker has to go first, since a header behind it would not be at the start of the body.
  if (body.starts_with(kAnchorMarker)) body = utf8::trim_start(drop_prefix(body, kAnchorMarker));
  if (body.starts_with(kAnchorHeader)) body = utf8::trim_start(drop_prefix(body, kAnchorHeader));
  if (body.empty()) return std::nullopt;

  std::string text;
  text.reserve(kAnchorMarker.size() + kAnchorHeader.size() + body.size() + 2);
  text += kAnchorMarker;
  text += '\n';
  text += kAnchorHeader;
  text += '\n';
  text += body;
  return text;
}

}  // namespace vintrel::compaction
