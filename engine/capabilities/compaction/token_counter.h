// TokenCounter: how compaction counts the tokens of one message.
//
// Compaction measures budgets message by message. A host with the model's tokenizer supplies a
// counter that gives exact figures; without one, the message's own four-bytes-a-token estimate
// serves. One counter is shared by every strategy of a session and called from whichever thread
// plans, so an implementation guards any cache it keeps.
//
//   class TokenizerCounter final : public TokenCounter {
//     std::size_t count(const kernel::Message& message) const override { ... }
//   };
//   SharedTokenCounter counter = std::make_shared<TokenizerCounter>(...);
//   std::size_t tokens = count_tokens(counter.get(), message);
#pragma once

#include <cstddef>
#include <memory>

#include "engine/kernel/message.h"

namespace vintrel::compaction {

class TokenCounter {
 public:
  virtual ~TokenCounter() = default;

  // The tokens `message` takes in a request. Safe to call from several threads at once.
  virtual std::size_t count(const kernel::Message& message) const = 0;
};

using SharedTokenCounter = std::shared_ptr<const TokenCounter>;

// `counter`'s count, or the message's own estimate when there is no counter.
[[nodiscard]] inline std::size_t count_tokens(const TokenCounter* counter,
                                              const kernel::Message& message) {
  return counter != nullptr ? counter->count(message) : message.estimate_tokens();
}

}  // namespace vintrel::compaction
