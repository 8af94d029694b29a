// How reasoning models are handled: whether earlier reasoning is echoed back to the model, and
// how reasoning streamed inside think tags is told apart from the visible answer.
//
// `ReasoningPolicy` is chosen once per provider from the model name and the base URL (unless the
// configuration fixes it). A `ThinkTagSplitter` belongs to one stream: every text delta goes
// through `feed`, and `flush` releases what is still buffered when the stream ends. Pieces may be
// cut anywhere, inside a tag or inside a multi-byte character: the totals are the same as for the
// whole text, and no piece ever ends in the middle of a character.
//
//   ThinkTagSplitter splitter;
//   for (const std::string& piece : deltas) {
//     SplitText out = splitter.feed(piece);
//     if (!out.visible.empty()) emit_text(out.visible);
//     if (!out.reasoning.empty()) emit_reasoning(out.reasoning);
//   }
//   SplitText rest = splitter.flush();
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/reasoning_effort.h"

namespace vintrel::kernel {
struct StreamEvent;
}

namespace vintrel::provider {

// Whether an assistant message sent back carries the reasoning it was produced with.
enum class ReasoningPolicy : std::uint8_t {
  // Every assistant message carries `reasoning_content`: its reasoning, or the placeholder
  // kReasoningPlaceholder when it has none.
  AlwaysEcho = 0,
  // Only messages with reasoning carry it, under the field name the service used in its stream.
  EchoWhenPresent = 1,
  NeverEcho = 2,
};

// How a request names an effort: "low", "medium", "high", "xhigh" or "max".
[[nodiscard]] std::string_view reasoning_effort_text(kernel::ReasoningEffort effort);

// The `reasoning_content` of an assistant message without reasoning under `AlwaysEcho`: a middle
// dot (U+00B7).
inline constexpr std::string_view kReasoningPlaceholder = "\xC2\xB7";

// The member under which an OpenAI-compatible service streams its reasoning.
enum class ReasoningField : std::uint8_t { ReasoningContent, Reasoning };

// "reasoning_content" or "reasoning".
[[nodiscard]] std::string_view reasoning_field_name(ReasoningField field);

// Which member the streams of one provider last carried reasoning under, so that its next request
// echoes reasoning back under the same name. Shared by every request of the provider.
class HeardReasoningField {
 public:
  [[nodiscard]] ReasoningField get() const { return field_.load(std::memory_order_relaxed); }
  void set(ReasoningField field) { field_.store(field, std::memory_order_relaxed); }

 private:
  std::atomic<ReasoningField> field_{ReasoningField::ReasoningContent};
};

// The policy for a model of that name behind that base URL (both compared in ASCII lower case).
[[nodiscard]] ReasoningPolicy derive_reasoning_policy(std::string_view model,
                                                      std::string_view base_url);

// True for the DeepSeek flash models and for DeepSeek version 4 and later ("deepseek-v4",
// "deepseek-v10-pro"). `model` must already be in lower case.
[[nodiscard]] bool is_deepseek_v4_family(std::string_view model);

// Where a think tag lies in a buffer.
struct ThinkTagMatch {
  enum class Kind : std::uint8_t {
    NotFound,
    // A tag from `start` to `end` (just after its ">").
    Found,
    // From `start` on the text may still become a tag once more arrives.
    Partial,
  };
  Kind kind = Kind::NotFound;
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const ThinkTagMatch&, const ThinkTagMatch&) = default;
};

enum class ThinkTag : std::uint8_t { Opening, Closing };

// The first opening ("<think...>") or closing ("</think...>") tag in `buffer`, in any ASCII case.
// The tag name may go on with letters or be followed by white space and attributes; directly
// followed by anything else ("<think/>", "<think2>") it is no tag.
[[nodiscard]] ThinkTagMatch find_think_tag(std::string_view buffer, ThinkTag tag);

// What one step of a splitter produced.
struct SplitText {
  std::string visible{};
  std::string reasoning{};

  friend bool operator==(const SplitText&, const SplitText&) = default;
};

// Appends the events of one splitter step: the visible text as a text delta, then the reasoning
// as a reasoning delta, each only when it is not empty.
void push_split(const SplitText& split, std::vector<kernel::StreamEvent>& out);

class ThinkTagSplitter {
 public:
  // Unclassified text beyond this is released without waiting for a tag.
  static constexpr std::size_t kMaxBufferBytes = 64 * 1024;

  [[nodiscard]] SplitText feed(std::string_view piece);
  // Releases everything still buffered: reasoning inside a block, visible text outside.
  [[nodiscard]] SplitText flush();

 private:
  void emit_visible(std::size_t length, SplitText& out);
  void emit_reasoning(std::size_t length, SplitText& out);

  std::string buffer_;
  bool inside_ = false;
  // Set once visible text other than white space was emitted: from then on tags are plain text.
  bool passthrough_ = false;
};

}  // namespace vintrel::provider
