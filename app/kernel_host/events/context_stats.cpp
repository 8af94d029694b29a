/*
 * Estimates how many tokens each part of a model request takes and sends the totals to the front
 * end. Each request runs through `on_request` into `payload`, which takes the cache's lock, sizes
 * every message and tool definition, and sorts the results into separate totals. Single texts go
 * through `count_tokens`, which looks in the shared cache first and runs the tokenizer, or the
 * bytes / 4 fall-back, on a miss. The counting functions take no lock themselves, so whoever calls
 * them with a shared cache must hold it.
 */
#include "app/kernel_host/events/context_stats.h"

#include <algorithm>
#include <array>
#include <utility>

#include "app/frontend_events/event_names.h"
#include "app/tokenizer/embedded_definitions.h"
#include "engine/capabilities/siphash/siphash.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"

namespace kelvane::context_stats {
namespace {

using vintrel::kernel::Message;
using vintrel::kernel::Role;
using vintrel::kernel::ToolDef;

constexpr std::string_view kLogTag = "context-stats";
constexpr std::string_view kMcpToolPrefix = "mcp__";
constexpr std::array<std::string_view, 2> kSkillTools = {"use_skill", "list_skills"};

constexpr std::uint64_t kBytesPerToken = 4;
constexpr std::uint64_t kMessageOverheadTokens = 4;
constexpr std::uint64_t kTokensPerImage = 1600;
constexpr std::uint64_t kToolResultOverheadTokens = 14;
constexpr std::uint64_t kToolCallOverheadTokens = 20;

constexpr unsigned kSipCompressionRounds = 1;
constexpr unsigned kSipFinalizationRounds = 3;
constexpr vintrel::siphash::SipKey kZeroKey{};
constexpr char kKeyTerminator = '\xFF';

// Clamps instead of letting the narrowing wrap: 5,000,000,000 becomes 4,294,967,295, not a small
// number that would look plausible.
std::uint32_t saturate(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

// Rounds down, so 7 bytes give 1 and a text under 4 bytes gives 0; callers that need a minimum of
// one token apply it themselves.
std::uint32_t fallback_count(std::string_view text) {
  return saturate(text.size() / kBytesPerToken);
}

// Only meaningful for Glm and DeepSeek: None would map to DeepSeek, so callers must rule it out
// first, as `tokenizer_available` does.
tokenizer::TokenizerFamily family_of(TokenizerKind kind) {
  return kind == TokenizerKind::Glm ? tokenizer::TokenizerFamily::Glm
                                    : tokenizer::TokenizerFamily::DeepSeek;
}

// Nothing when OpenSSL has no SipHash: the text is then counted without the cache.
std::optional<std::uint64_t> cache_key(TokenizerKind kind, std::string_view text) {
  std::string input;
  // The two extra bytes are the kind in front and the terminator behind. The leading kind keeps
  // the counts of one text under two tokenizers apart.
  input.reserve(text.size() + 2);
  input.push_back(static_cast<char>(kind));
  input.append(text);
  input.push_back(kKeyTerminator);
  auto key =
      vintrel::siphash::sip_hash(kZeroKey, kSipCompressionRounds, kSipFinalizationRounds, input);
  if (!key) return std::nullopt;
  return *key;
}

std::uint32_t tokenize(TokenizerKind kind, std::string_view text) {
  // Must come before the next line, which dereferences the loaded tokenizer without another check.
  if (!tokenizer_available(kind)) return fallback_count(text);
  const auto counted = tokenizer::family_tokenizer(family_of(kind))->count(text);
  // A failure here degrades this one text only. `count_tokens` stores the fall-back figure like
  // any other, so the warning does not repeat while that entry stays cached.
  if (!counted) {
    vintrel::log::line(kLogTag, "warn: tokenizer 编码失败，该段降级 len/4：" + counted.error());
    return fallback_count(text);
  }
  return saturate(*counted);
}

// Tokens of a text that is counted only when a tokenizer kind is set: bytes / 4 otherwise.
std::uint64_t text_tokens(TokenCounts& cache, TokenizerKind kind, std::string_view text) {
  if (kind == TokenizerKind::None) return text.size() / kBytesPerToken;
  return count_tokens(cache, kind, text);
}

}  // namespace

TokenizerKind tokenizer_kind_for_model(std::string_view model_id) {
  std::string lower(model_id);
  // The `unsigned char` parameter matters: `std::tolower` is undefined for negative values, which
  // a plain `char` can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("glm") != std::string::npos) return TokenizerKind::Glm;
  if (lower.find("deepseek") != std::string::npos) return TokenizerKind::DeepSeek;
  return TokenizerKind::None;
}

std::optional<std::uint32_t> TokenCounts::find(std::uint64_t key) {
  ++lookups_;
  const auto found = counts_.find(key);
  if (found == counts_.end()) return std::nullopt;
  ++hits_;
  return found->second;
}

void TokenCounts::store(std::uint64_t key, std::uint32_t tokens) {
  // Overwriting a known key does not grow the map, so it never triggers the clearing. A new key
  // arriving at 8192 entries empties the map and is then its only entry.
  if (counts_.size() >= kTokenCacheCapacity && !counts_.contains(key)) counts_.clear();
  counts_.insert_or_assign(key, tokens);
}

bool tokenizer_available(TokenizerKind kind) {
  if (kind == TokenizerKind::None) return false;
  const auto family = family_of(kind);
  const auto& loaded = tokenizer::family_tokenizer(family);
  if (loaded) return true;
  static std::once_flag glm_warned;
  static std::once_flag deepseek_warned;
  // One flag per family, so a warning about one does not silence the other; `call_once` keeps it
  // to a single line when several threads get here together.
  std::call_once(kind == TokenizerKind::Glm ? glm_warned : deepseek_warned, [&] {
    vintrel::log::line(kLogTag, "warn: " + std::string(tokenizer::family_name(family)) +
                                    " tokenizer 资产解析失败，计数降级 len/4 估算：" +
                                    loaded.error());
  });
  return false;
}

std::uint32_t count_tokens(TokenCounts& cache, TokenizerKind kind, std::string_view text) {
  const std::optional<std::uint64_t> key = cache_key(kind, text);
  // Without a key both the lookup and the store are skipped, and the text is counted afresh on
  // each call.
  if (key) {
    if (const auto hit = cache.find(*key)) return *hit;
  }
  const std::uint32_t tokens = tokenize(kind, text);
  if (key) cache.store(*key, tokens);
  return tokens;
}

std::uint32_t estimate_context_tokens(const Message& message, TokenizerKind kind,
                                      TokenCounts& cache) {
  if (kind == TokenizerKind::None) return message.estimate_tokens();
  const std::uint64_t text = count_tokens(cache, kind, message.text);
  // Images take precedence over role and tool calls. A text of 10 tokens with two images gives 10
  // + 2 * 1600 + 4 = 3214.
  if (!message.images.empty()) {
    return saturate(std::max<std::uint64_t>(text, 1) + kTokensPerImage * message.images.size() +
                    kMessageOverheadTokens);
  }
  // Tool results have no minimum of one token, so an empty one costs exactly the 14 of overhead.
  if (message.role == Role::Tool) return saturate(text + kToolResultOverheadTokens);
  if (message.tool_calls.empty()) {
    return saturate(std::max<std::uint64_t>(text, 1) + kMessageOverheadTokens);
  }
  // For example, text 10, one call with name 2 and arguments 8, and reasoning 5 give 10 + (2 + 8 +
  // 20) + 5 + 4 = 49. The sum is kept in 64 bits and clamped only at the end.
  std::uint64_t tokens = text;
  for (const auto& call : message.tool_calls) {
    tokens += count_tokens(cache, kind, call.name) + count_tokens(cache, kind, call.arguments) +
              kToolCallOverheadTokens;
  }
  if (message.reasoning) tokens += count_tokens(cache, kind, *message.reasoning);
  return saturate(std::max<std::uint64_t>(tokens, 1) + kMessageOverheadTokens);
}

ContextStatsHook::ContextStatsHook(std::shared_ptr<events::AgentEventSink> sink,
                                   std::string session_id, std::string working_dir,
                                   std::string ctx_name, TokenizerKind kind,
                                   std::shared_ptr<TokenCache> cache)
    : sink_(std::move(sink)), session_id_(std::move(session_id)),
      working_dir_(std::move(working_dir)), ctx_name_(std::move(ctx_name)), kind_(kind),
      cache_(std::move(cache)) {}

events::Json ContextStatsHook::payload(std::span<const Message> outgoing,
                                       std::span<const ToolDef> tools,
                                       std::uint32_t ctx_window) const {
  // A family whose definition cannot be read counts with the fall-back, and says so: its figures
  // are estimates, not the tokenizer's.
  const bool counted_by_tokenizer = tokenizer_available(kind_);
  std::uint64_t system = 0;
  std::uint64_t sent = 0;
  std::uint64_t reasoning = 0;
  std::uint64_t tool_defs = 0;
  std::uint64_t mcp_tool_defs = 0;
  std::uint64_t skill_tool_defs = 0;
  {
    // Held across all counting, because even a lookup changes the cache through its counters; it
    // is released before the JSON is built.
    const std::lock_guard lock(cache_->mutex);
    TokenCounts& cache = cache_->counts;
    for (const Message& message : outgoing) {
      const std::uint64_t estimate = estimate_context_tokens(message, kind_, cache);
      // System messages go into their own total, and the `continue` keeps them out of both the
      // sent and the reasoning totals.
      if (message.role == Role::System) {
        system += estimate;
        continue;
      }
      std::uint64_t included = 0;
      if (message.reasoning && !message.reasoning->empty()) {
        const std::uint64_t tokens = text_tokens(cache, kind_, *message.reasoning);
        // The minimum and overhead belong to the reasoning total alone. `included` takes the bare
        // token count, since that is what the estimate contains.
        reasoning += std::max<std::uint64_t>(tokens, 1) + kMessageOverheadTokens;
        // Only the tool-call form of the estimate counts the reasoning; the image and
        // tool-result forms do not, and taking it off them would count it nowhere.
        const bool estimate_has_reasoning =
            !message.tool_calls.empty() && message.images.empty() && message.role != Role::Tool;
        if (estimate_has_reasoning) included = tokens;
      }
      // Removes the reasoning already reported separately: an estimate of 49 with 5 reasoning
      // tokens adds 44 here and 9 to `reasoning`. The `min` keeps the unsigned subtraction from
      // wrapping when the estimate is the smaller number.
      sent += estimate - std::min(estimate, included);
    }
    for (const ToolDef& tool : tools) {
      const std::string schema = vintrel::json::dump(*tool.parameters);
      // Without a tokenizer the three sizes are added before dividing, so 3 + 3 + 2 bytes give 2
      // tokens, where dividing each alone would give 0. Otherwise each part is counted and cached
      // by itself.
      const std::uint64_t cost =
          kind_ == TokenizerKind::None
              ? (tool.name.size() + tool.description.size() + schema.size()) / kBytesPerToken
              : std::uint64_t{count_tokens(cache, kind_, tool.name)} +
                    count_tokens(cache, kind_, tool.description) +
                    count_tokens(cache, kind_, schema);
      // Each tool lands in exactly one total: the "mcp__" prefix is tested first, then the two
      // skill names, and the rest are ordinary definitions.
      if (tool.name.starts_with(kMcpToolPrefix)) {
        mcp_tool_defs += cost;
      } else if (std::find(kSkillTools.begin(), kSkillTools.end(), tool.name) !=
                 kSkillTools.end()) {
        skill_tool_defs += cost;
      } else {
        tool_defs += cost;
      }
    }
  }
  events::Json payload = events::Json::object();
  payload["counter"] = counted_by_tokenizer ? "tokenizer" : "estimate";
  payload["ctx_name"] = ctx_name_;
  payload["ctx_window"] = ctx_window;
  payload["mcp_tool_defs_tokens"] = mcp_tool_defs;
  payload["reasoning_tokens"] = reasoning;
  payload["sent_tokens"] = sent;
  payload["skill_tool_defs_tokens"] = skill_tool_defs;
  payload["system_tokens"] = system;
  payload["tool_defs_tokens"] = tool_defs;
  payload["total_messages"] = outgoing.size();
  return payload;
}

void ContextStatsHook::on_request(std::span<const Message> outgoing, std::span<const ToolDef> tools,
                                  const vintrel::kernel::ChatOptions& /*options*/,
                                  const vintrel::kernel::RoundContext& round) {
  // Tested before the payload is built, so a hook without a sink does no counting.
  if (!sink_) return;
  sink_->frontend_event({std::string(frontend_events::kAgentContextStats),
                         payload(outgoing, tools, round.ctx_window)},
                        session_id_, working_dir_);
}

}  // namespace kelvane::context_stats
