// The members of one chat-completions stream chunk that the stream decoder uses.
//
// `scan_chunk` reads them in one pass over the text, without building a JSON document: the
// chunks of a long answer are thousands of small objects of the same few shapes, and building a
// document per chunk was most of the decoding time. The pass checks the whole text as a strict
// JSON reader does (unknown members and nested values included) and takes only the members it
// knows. Whatever it does not read with certainty (a syntax error, a member of the wrong kind, a
// repeated key, a lone surrogate escape, an error member, a number at the edge of the double
// range, very deep or very wide objects) it leaves to `read_chunk_document`, the reading of the
// parsed document, so both give the same fields for every text.
//
//   std::optional<ChunkFields> chunk = scan_chunk(payload);
//   if (!chunk) chunk = read_chunk_document(payload);  // still nullopt: not a usable chunk
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/message.h"
#include "engine/toolkit/json_box.h"

namespace vintrel::provider {

struct FragmentRead {
  std::optional<std::uint64_t> index;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;

  friend bool operator==(const FragmentRead&, const FragmentRead&) = default;
};

// A member that is null reads as absent. The text members are those of the first choice; the
// other choices are only checked.
struct ChunkFields {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<json::Box> error;
  std::optional<kernel::TokenUsage> usage;
  bool has_choice = false;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::optional<std::vector<FragmentRead>> tool_calls;
  std::optional<std::string> finish_reason;

  friend bool operator==(const ChunkFields&, const ChunkFields&) = default;
};

// The chunk in `payload` (one event's data) read in one pass, or nullopt when the pass leaves the
// text to the document. Text that is not valid UTF-8 is always left to it.
[[nodiscard]] std::optional<ChunkFields> scan_chunk(std::string_view payload);

// The chunk in `payload` (valid UTF-8, surrogate escapes not yet repaired) read from its parsed
// document, or nullopt when it is no JSON object or a member has the wrong kind.
[[nodiscard]] std::optional<ChunkFields> read_chunk_document(std::string_view payload);

}  // namespace vintrel::provider
