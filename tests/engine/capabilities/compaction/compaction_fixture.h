// Conversation builders and token counters shared by the compaction tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/capabilities/compaction/token_counter.h"
#include "engine/kernel/compaction.h"
#include "engine/kernel/conversation.h"
#include "engine/kernel/message.h"

namespace vintrel::compaction::testing {

using kernel::CompactionInput;
using kernel::CompactionTrigger;
using kernel::Message;

// One token per byte of text, so that budgets can be read off the texts.
class ByteCounter final : public TokenCounter {
 public:
  std::size_t count(const Message& message) const override { return message.text.size(); }
};

// The same count for every message.
class FlatCounter final : public TokenCounter {
 public:
  explicit FlatCounter(std::size_t tokens) : tokens_(tokens) {}
  std::size_t count(const Message&) const override {
    ++calls_;
    return tokens_;
  }
  std::size_t calls() const { return calls_; }

 private:
  std::size_t tokens_;
  mutable std::atomic<std::size_t> calls_{0};
};

inline std::string repeat(std::size_t n, char c) {
  return std::string(n, c);
}

inline std::string repeat(std::size_t n, std::string_view piece) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// An assistant message calling the named tools, with ids as given.
inline Message calling(std::vector<std::pair<std::string, std::string>> id_and_name,
                       std::string text = "") {
  std::vector<kernel::ToolCall> calls;
  for (auto& [id, name] : id_and_name) calls.push_back({id, name, "{}"});
  return Message::assistant(std::move(text), std::move(calls));
}

inline Message with_reasoning(Message message, std::string reasoning) {
  message.reasoning = std::move(reasoning);
  return message;
}

inline Message anchor(std::string_view body) {
  return Message::synthetic_user(std::string("<!-- vintrel:anchor v1 -->\n") + std::string(body));
}

// The kernel's input for `messages`: its floor, and the pressure of `used` in `window`.
inline CompactionInput input_for(const std::vector<Message>& messages, CompactionTrigger trigger,
                                 std::uint32_t window, std::uint32_t used) {
  const kernel::Conversation conversation(messages);
  const float pressure = window == 0 ? 0.0f : static_cast<float>(used) / static_cast<float>(window);
  return CompactionInput{
      std::move(trigger), messages, conversation.sacred_floor(), window, used, pressure};
}

}  // namespace vintrel::compaction::testing
