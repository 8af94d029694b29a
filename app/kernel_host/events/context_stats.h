// ContextStatsHook: before every model request, counts how the context window is spent (system
// prompt, conversation, reasoning, tool definitions) on the request's own messages and tool
// definitions, and tells the front end with an "agent-context-stats" event.
//
// Counts use the model family's tokenizer (app/tokenizer) when the model is a GLM or DeepSeek
// model and its definition could be read, else an estimate (bytes / 4, or the engine's message
// estimate); `counter` says which. Counted texts are kept in a `TokenCache` keyed by SipHash-1-3
// of the family and the text, so a conversation's earlier messages cost one hash per request.
//
//   auto cache = std::make_shared<TokenCache>();
//   auto hook = std::make_shared<ContextStatsHook>(sink, session_id, working_dir, model_id,
//                                                  tokenizer_kind_for_model(model_id), cache);
//   builder = std::move(builder).hook(hook);  // the last hook of the chain
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/kernel_host/events/webview_sink.h"
#include "engine/kernel/hook.h"
#include "engine/kernel/message.h"
#include "engine/kernel/tool_def.h"

namespace kelvane::context_stats {

inline constexpr std::size_t kTokenCacheCapacity = 8192;

// The tokenizer a model's texts are counted with; the value is the first byte of a cache key.
enum class TokenizerKind : std::uint8_t { None = 0, Glm = 1, DeepSeek = 2 };

// From the lower-cased model id: "glm" in it gives Glm, else "deepseek" gives DeepSeek.
[[nodiscard]] TokenizerKind tokenizer_kind_for_model(std::string_view model_id);

// Token counts of texts by their key; emptied completely when full, before the next insertion.
class TokenCounts {
 public:
  [[nodiscard]] std::optional<std::uint32_t> find(std::uint64_t key);
  void store(std::uint64_t key, std::uint32_t tokens);
  [[nodiscard]] std::size_t size() const { return counts_.size(); }

  // Lookups so far and how many of them found their count, for measuring the cache.
  [[nodiscard]] std::uint64_t lookups() const { return lookups_; }
  [[nodiscard]] std::uint64_t hits() const { return hits_; }

 private:
  std::unordered_map<std::uint64_t, std::uint32_t> counts_;
  std::uint64_t lookups_ = 0;
  std::uint64_t hits_ = 0;
};

// The counts of one assembled agent and the lock every count is taken under.
struct TokenCache {
  std::mutex mutex;
  TokenCounts counts;  // guarded by `mutex`
};

// The tokens of `text` with the kind's tokenizer (kind None or an unreadable definition: its bytes
// divided by 4), through the cache. The caller holds the cache's lock.
[[nodiscard]] std::uint32_t count_tokens(TokenCounts& cache, TokenizerKind kind,
                                         std::string_view text);

// The tokens one message takes in the context; kind None is the engine's own estimate.
[[nodiscard]] std::uint32_t estimate_context_tokens(const vintrel::kernel::Message& message,
                                                    TokenizerKind kind, TokenCounts& cache);

// True when counts of the kind come from its tokenizer: kind None never does, and a family whose
// definition is absent or failed to parse (which is said once per process on standard error)
// counts with the fall-back. Reads the definition at the first call for the family.
[[nodiscard]] bool tokenizer_available(TokenizerKind kind);

class ContextStatsHook final : public vintrel::kernel::LifecycleHooks {
 public:
  ContextStatsHook(std::shared_ptr<events::AgentEventSink> sink, std::string session_id,
                   std::string working_dir, std::string ctx_name, TokenizerKind kind,
                   std::shared_ptr<TokenCache> cache);

  void on_request(std::span<const vintrel::kernel::Message> outgoing,
                  std::span<const vintrel::kernel::ToolDef> tools,
                  const vintrel::kernel::ChatOptions& options,
                  const vintrel::kernel::RoundContext& round) override;

  // The event payload for one request, keys in sorted order. Counts under the cache's lock.
  [[nodiscard]] events::Json payload(std::span<const vintrel::kernel::Message> outgoing,
                                     std::span<const vintrel::kernel::ToolDef> tools,
                                     std::uint32_t ctx_window) const;

 private:
  std::shared_ptr<events::AgentEventSink> sink_;
  std::string session_id_;
  std::string working_dir_;
  std::string ctx_name_;
  TokenizerKind kind_;
  std::shared_ptr<TokenCache> cache_;
};

}  // namespace kelvane::context_stats
