// Conversation: the message list of one running agent and its compaction epoch, with the operations
// the engine applies to it directly.
//
// Compaction works in two steps: a strategy returns a `CompactionPlan` (what to drop, summarise,
// rewrite or strip), `prepare_plan` turns it into a shorter list without touching the conversation,
// and the caller commits the result. Messages below the sacred floor (the system prompt and the
// first real request) survive every plan.
//
//   Conversation conversation;
//   conversation.push(Message::system(prompt));
//   conversation.push(Message::user(task));
//   PreparedCompaction prepared = conversation.prepare_plan(plan, conversation.sacred_floor());
//   if (prepared.committed) {
//     conversation.messages = std::move(*prepared.messages);
//     conversation.epoch = prepared.epoch_after;
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/kernel/message.h"
#include "engine/kernel/variant_form.h"

namespace vintrel::kernel {

// Why a compaction runs.
struct CompactionTrigger : FormAccess<CompactionTrigger> {
  // The context pressure crossed the configured ratio.
  struct Auto {
    float pressure = 0.0f;
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  // The host asked for it, optionally with focus instructions for the summary.
  struct Manual {
    std::optional<std::string> instructions;
    friend bool operator==(const Manual&, const Manual&) = default;
  };
  // A request was, or would be, too long; `attempt` counts the earlier ones of the same series.
  struct Overflow {
    std::uint8_t attempt = 0;
    friend bool operator==(const Overflow&, const Overflow&) = default;
  };

  using Form = std::variant<Auto, Manual, Overflow>;

  template <FormOf<Form> F>
  CompactionTrigger(F&& form) : form(std::forward<F>(form)) {}  // NOLINT: implicit

  Form form;

  friend bool operator==(const CompactionTrigger&, const CompactionTrigger&) = default;
};

// What a strategy is asked to plan for.
struct CompactionInput {
  CompactionTrigger trigger;
  std::span<const Message> messages;
  std::size_t floor = 0;
  std::uint32_t context_window = 0;
  std::uint32_t used_tokens = 0;
  float pressure = 0.0f;
};

// What a strategy returns. Every part is optional; the empty plan changes nothing. Indices refer
// to the conversation as it was when the plan was made.
struct CompactionPlan {
  std::size_t drop_start = 0;  // remove messages [drop_start, drop_end)
  std::size_t drop_end = 0;
  std::optional<std::string> summary;                              // put where the range was
  std::vector<std::pair<std::size_t, std::string>> stub_rewrites;  // (index, new text)
  std::vector<std::size_t> strip_reasoning;                        // indices losing their reasoning
  std::optional<std::string> trailer;                              // appended after everything

  friend bool operator==(const CompactionPlan&, const CompactionPlan&) = default;
};

struct PreparedCompaction {
  std::optional<std::vector<Message>> messages;  // present only when the plan made it smaller
  // Beside `messages`, one entry per message: the index in the old list of what it stands for.
  // A kept message has its own index, since rewrites and strips leave messages where they are;
  // the summary has the index where the dropped range began; a result filled in for a call left
  // unanswered has the index of the call's message; the trailer has the old message count. So a
  // boundary in the old list (such as where a turn's own messages begin) is found again in the new
  // one by comparing origins.
  std::vector<std::size_t> origins;
  std::uint64_t epoch_before = 0;
  std::uint64_t epoch_after = 0;
  std::size_t removed = 0;
  std::size_t bytes_before = 0;
  std::size_t bytes_after = 0;
  bool committed = false;
};

// Context figures of the newest assistant reply.
struct ContextPressure {
  std::uint32_t ctx_window = 0;
  std::uint32_t used_tokens = 0;
  float utilization = 0.0f;

  friend bool operator==(const ContextPressure&, const ContextPressure&) = default;
};

// Outcome of folding images to fit a request budget.
struct ImageFold {
  std::size_t folded = 0;
  bool all_folded = false;  // the budget was still exceeded with one image left, so it went too

  friend bool operator==(const ImageFold&, const ImageFold&) = default;
};

// The notice left in a message whose images were folded.
inline constexpr std::string_view kFoldedImagesNotice = "[较早的图片已折叠以适应请求大小上限]";

class Conversation;

// What an agent is resumed from, and what it reports when the host asks for its messages.
struct SessionSnapshot {
  static constexpr std::uint32_t kVersion = 1;

  std::vector<Message> messages;
  std::uint64_t epoch = 0;
  std::uint64_t max_turn_id = 0;
  std::uint64_t max_request_id = 0;
  std::uint32_t version = kVersion;

  static SessionSnapshot from_conversation(const Conversation& conversation);

  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

class Conversation {
 public:
  Conversation() = default;
  explicit Conversation(std::vector<Message> messages, std::uint64_t epoch = 0)
      : messages(std::move(messages)), epoch(epoch) {}

  void push(Message message) { messages.push_back(std::move(message)); }

  // Index below which compaction never removes, rewrites or strips: one past the first message
  // the user typed, else past a leading system prompt, else 0.
  [[nodiscard]] std::size_t sacred_floor() const;

  // The context figures of the newest assistant message (zeros when it has no metadata).
  [[nodiscard]] ContextPressure last_pressure() const;

  // Makes every assistant tool call be followed, before any other message, by exactly one result:
  // orphaned and repeated results are dropped, missing ones filled in as "(cancelled)" errors.
  static void repair_pairing(std::vector<Message>& messages);

  // Folds the oldest images until the images' base64 data fits `budget_bytes`.
  static ImageFold fold_oldest_images_to_budget(std::vector<Message>& messages,
                                                std::size_t budget_bytes);

  // Computes the list `plan` would leave, without changing the conversation.
  [[nodiscard]] PreparedCompaction prepare_plan(const CompactionPlan& plan,
                                                std::size_t floor) const;

  std::vector<Message> messages;
  std::uint64_t epoch = 0;
};

// Bytes of one message as compaction measures them: text, call id, reasoning and tool calls.
[[nodiscard]] std::size_t message_size(const Message& message);

// One line describing a tool output that compaction removes, such as
// "[bash ok: 120 lines, first: total 48]".
[[nodiscard]] std::string build_compact_stub(std::string_view tool_name, std::string_view output,
                                             bool ok);

}  // namespace vintrel::kernel
