// The token counts of the context statistics: the cold read of the DeepSeek definition (its
// Brotli stream decompressed, then parsed), tokens per second over 1 MB of mixed English,
// Chinese and code, and the hit rate of the token cache over a 50-round conversation, where every
// request counts the whole conversation again.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/kernel_host/events/context_stats.h"
#include "app/tokenizer/bpe_tokenizer.h"
#include "app/tokenizer/embedded_definitions.h"
#include "engine/toolkit/json.h"

namespace {

using kelvane::context_stats::ContextStatsHook;
using kelvane::context_stats::TokenCache;
using kelvane::context_stats::TokenizerKind;
using kelvane::tokenizer::BpeTokenizer;
using kelvane::tokenizer::embedded_definition;
using kelvane::tokenizer::family_tokenizer;
using kelvane::tokenizer::TokenizerFamily;
using vintrel::kernel::Message;
using vintrel::kernel::ToolCall;
using vintrel::kernel::ToolDef;

// Returns at least `bytes` bytes of UTF-8 by cycling through the three samples. Only whole pieces
// are appended, so the result runs past the target by up to one piece and never ends inside a
// multibyte Chinese character. The same size always gives the same text.
std::string mixed_text(std::size_t bytes) {
  const std::string english =
      "The context window is shared by the system prompt, the conversation and the tools. ";
  const std::string chinese = "上下文窗口由系统提示、对话和工具定义共同占用，推理内容另计。";
  const std::string code =
      "for (const auto& [name, value] : table) {\n  if (value > 42) out.push_back(name);\n}\n";
  std::string text;
  // The extra 256 bytes leave room for the last piece to overshoot without a reallocation.
  text.reserve(bytes + 256);
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += (i % 3 == 0) ? english : (i % 3 == 1) ? chinese : code;
    // The running number makes each repetition differ from the one three pieces earlier.
    text += std::to_string(i) + "\n";
  }
  return text;
}

// Decompression and parsing both sit inside the loop, so each of the three iterations pays the
// full cost.
void BM_ColdDefinitionRead(benchmark::State& state) {
  for (auto _ : state) {
    auto definition = embedded_definition(TokenizerFamily::DeepSeek);
    if (!definition) {
      state.SkipWithError(definition.error().reason.c_str());
      return;
    }
    auto tokenizer = BpeTokenizer::from_json(*definition);
    if (!tokenizer) {
      state.SkipWithError(tokenizer.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(tokenizer->vocabulary_size());
  }
}
BENCHMARK(BM_ColdDefinitionRead)->Unit(benchmark::kMillisecond)->Iterations(3);

// Times the decompression half of the cold read alone; the gap between the two benchmarks is
// roughly the parse.
void BM_Decompress(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(embedded_definition(TokenizerFamily::DeepSeek));
}
BENCHMARK(BM_Decompress)->Unit(benchmark::kMillisecond);

void BM_TokensPerSecond(benchmark::State& state) {
  // Fetched before the loop, so loading the tokenizer stays out of the measured rate.
  const auto& tokenizer = family_tokenizer(TokenizerFamily::DeepSeek);
  if (!tokenizer) {
    state.SkipWithError(tokenizer.error().c_str());
    return;
  }
  const std::string text = mixed_text(1 << 20);
  std::size_t tokens = 0;
  // A failed count becomes 0, which shows up as a token rate of zero.
  for (auto _ : state) tokens = tokenizer->count(text).value_or(0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  // `tokens` holds one pass over the text, so it is multiplied by the iterations before the
  // library divides by the elapsed time.
  state.counters["tokens_per_s"] = benchmark::Counter(
      static_cast<double>(tokens * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TokensPerSecond)->Unit(benchmark::kMillisecond);

// One request per round, each counting the whole conversation so far: a user prompt, an
// assistant reply with a tool call and its reasoning, and the tool's result per round.
void BM_ConversationCacheHitRate(benchmark::State& state) {
  constexpr int kRounds = 50;
  const std::vector<ToolDef> tools = {
      {"read_file", "Reads a file of the workspace.", vintrel::json::Json{{"type", "object"}}},
      {"mcp__fs__list", "Lists a folder through MCP.", vintrel::json::Json{{"type", "object"}}},
      {"use_skill", "Runs one of the installed skills.", vintrel::json::Json{{"type", "object"}}}};
  double hit_rate = 0;
  for (auto _ : state) {
    // A fresh cache per iteration; one kept across iterations would already hold the whole
    // conversation and inflate the hit rate.
    auto cache = std::make_shared<TokenCache>();
    ContextStatsHook hook(nullptr, "s1", "/work", "deepseek-chat", TokenizerKind::DeepSeek, cache);
    std::vector<Message> conversation = {Message::system(mixed_text(4000))};
    for (int round = 0; round < kRounds; ++round) {
      const std::string n = std::to_string(round);
      conversation.push_back(Message::user("第 " + n + " 轮：please look at file_" + n + ".cpp"));
      // The id "c" + n ties this call to its result below; in round 7 the arguments read
      // {"path":"file_7.cpp"}.
      Message reply = Message::assistant(
          "Reading it.", {ToolCall{"c" + n, "read_file", R"({"path":"file_)" + n + R"(.cpp"})"}});
      reply.reasoning = "The user asked about file " + n + "; read it first.";
      conversation.push_back(std::move(reply));
      // The round number at the end keeps the otherwise identical results distinct, so they cannot
      // hit the cache as one repeated text.
      conversation.push_back(Message::tool_result("c" + n, mixed_text(2000) + n, false));
      // The calls receive 4, 7, ... up to 151 messages, 3,875 in all, although only 151 are ever
      // added.
      benchmark::DoNotOptimize(hook.payload(conversation, tools, 128000));
    }
    // Each iteration replays the same conversation, so keeping the last ratio is enough; the floor
    // of 1 avoids dividing by zero without lookups.
    hit_rate = static_cast<double>(cache->counts.hits()) /
               static_cast<double>(std::max<std::uint64_t>(cache->counts.lookups(), 1));
  }
  state.counters["hit_rate"] = hit_rate;
}
BENCHMARK(BM_ConversationCacheHitRate)->Unit(benchmark::kMillisecond);

}  // namespace
