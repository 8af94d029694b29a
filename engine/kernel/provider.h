// LlmProvider: the engine's only view of a model service.
//
// A provider turns the outgoing messages, the tool definitions and the request options into one
// streaming request. Opening it either fails with a `ProviderError` or yields a `ProviderStream`
// whose later failures arrive as `StreamEvent::Error`. Providers are shared between threads; each
// keeps its own state behind its own lock.
//
//   auto stream = provider->chat_stream(messages, *tools->defs(), options, turn_cancel);
//   if (!stream) return handle_open_failure(stream.error());
//   while (auto event = stream->next_for(clock, idle_timeout, turn_cancel)) { ... }
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/cancel.h"
#include "engine/kernel/chat_options.h"
#include "engine/kernel/message.h"
#include "engine/kernel/provider_error.h"
#include "engine/toolkit/result.h"
#include "engine/kernel/stream.h"
#include "engine/kernel/tool.h"

namespace vintrel::kernel {

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  // The configured model name.
  virtual std::string model_name() const = 0;
  // Context window in tokens; 0 when the provider does not know it.
  virtual std::uint32_t context_window() const = 0;
  // Whether images may be sent. Default: false.
  virtual bool supports_vision() const;
  // The reasoning-effort levels the model accepts, by name. Default: none.
  virtual std::vector<std::string> effort_levels() const;
  // Remembers the agent's session id, which later requests carry. The first binding wins, also
  // when it was the empty text: later calls change nothing (`BoundSessionId` does this).
  virtual void bind_session_id(std::string_view session_id) = 0;
  // Opens one streaming request. Blocks until the stream is open or opening failed; once `cancel`
  // fires it returns promptly, and the caller ignores what it returned.
  virtual Result<ProviderStream, ProviderError> chat_stream(std::span<const Message> messages,
                                                            std::span<const ToolDef> tools,
                                                            const ChatOptions& options,
                                                            const CancellationToken& cancel) = 0;
};

// A session id that is bound at most once, safe to read and bind from any thread.
class BoundSessionId {
 public:
  // Stores `session_id` unless one was stored before; returns whether it was stored.
  bool bind(std::string_view session_id);
  [[nodiscard]] std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> session_id_;
};

}  // namespace vintrel::kernel
