// The last messages of a source session and its first user prompt, read the same way from every
// source: JSONL wires line by line through the shared line reader, database sources from their
// stored messages.
//
// Only a bounded tail is held: at most `max` segments of at most 2000 characters each, whatever
// the size of the wire.
//
// clang-format off
//   VINTREL_TRY(TailSegments tail, tail_segments("claude", wire, 8));
//   bool cut = tail.segments.size() < tail.message_count;
//   VINTREL_TRY(std::optional<std::string> title, first_user_prompt("claude", wire));
// clang-format on
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/result.h"

namespace kelvane::session_handoff {

using vintrel::Result;

struct WireMessageSegment {
  std::string role;
  std::string text;

  friend bool operator==(const WireMessageSegment&, const WireMessageSegment&) = default;
};

struct TailSegments {
  std::vector<WireMessageSegment> segments;  // oldest first
  std::uint64_t message_count = 0;
};

// The last `max` message segments of the wire (texts cleaned by `clip_preview_text`, empty ones
// dropped) and the number of messages: every segment of a file source, every stored message of a
// database source. Fails when the file cannot be opened, a database read fails, or the tool is
// not supported.
[[nodiscard]] Result<TailSegments, std::string>
tail_segments(std::string_view tool, std::string_view wire_path, std::size_t max);

// The title candidate (`prompt_title_candidate`) of the first user input that gives one; none
// when no input does.
[[nodiscard]] Result<std::optional<std::string>, std::string>
first_user_prompt(std::string_view tool, std::string_view wire_path);

}  // namespace kelvane::session_handoff
