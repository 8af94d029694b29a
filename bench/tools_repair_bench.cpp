// Tool-argument repair on broken arguments of 64 KiB to 512 KiB (the size cap): every pass is one
// linear scan, so the time per byte must stay flat as the input doubles. Each input is built to
// hit the scans that could go quadratic: quote runs for the missing-comma pass, brace runs for the
// key quoting and brace counting, many pairs for the field extractor, many quotes for the
// edit_file extractor and many key sites for the task extractor.
//
// Every pass allocates a new text, and glibc's allocator returns blocks this large to the system
// and takes fresh pages for the next, so from about 256 KiB on the figures include a page fault
// per 4 KiB of each pass's output. With MALLOC_MMAP_THRESHOLD_=268435456 (which also fixes the
// trim threshold) in the environment they show the scans alone.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/arg_repair/arg_repair.h"
#include "engine/capabilities/tools/arg_repair_middleware.h"
#include "engine/toolkit/channel.h"
#include "engine/kernel/event.h"
#include "engine/toolkit/json.h"
#include "engine/kernel/request.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace {

using vintrel::arg_repair::extract_edit_file_args;
using vintrel::arg_repair::extract_json_fields;
using vintrel::arg_repair::extract_task_args;
using vintrel::arg_repair::repair_json;
using vintrel::arg_repair::repair_tool_args;

// `unit` repeated, wrapped in `head` and `tail`, cut or padded with spaces to `size` bytes (the
// tail is kept).
std::string repeat_to(std::size_t size, std::string_view head, std::string_view unit,
                      std::string_view tail) {
  std::string text(head);
  while (text.size() + unit.size() + tail.size() <= size) text += unit;
  text.resize(size - tail.size(), ' ');
  text += tail;
  return text;
}

// Most faults at once: bare keys, Windows paths, raw control characters, a missing comma,
// trailing commas, and no closing brace.
std::string mixed_faults(std::size_t size) {
  return repeat_to(size, "```json\n{",
                   "key_1: \"C:\\dir\\new\\file\", \"text\": \"a\tb\nc\" \"list\": [1, 2,], ", "");
}

// Strings followed by white space and another string, each one a candidate for a comma.
std::string quote_runs(std::size_t size) {
  return repeat_to(size, "{\"a\": ", "\"x\"  \"y\": ", "1");
}

// Unbalanced openers, each followed by an identifier that is not a key.
std::string brace_runs(std::size_t size) {
  return repeat_to(size, "", "{ abc_123 ", "");
}

// Pairs with inner quotes that keep the text from parsing; only the field extractor helps.
std::string broken_pairs(std::size_t size) {
  return repeat_to(size, "{", "\"k\": \"say \"hi\" now\", \"n\": -12.5, \"t\": true, ", "}");
}

// An edit whose new text is large and full of unescaped quotes.
std::string broken_edit(std::size_t size) {
  return repeat_to(size, R"({"file_path": "/src/a.c", "old_string": "x"y", "new_string": ")",
                   "printf(\"%d\", v); ", "\"}");
}

// Many tasks written without a tasks key, one of them with an unescaped quote.
std::string broken_tasks(std::size_t size) {
  return repeat_to(size, "{\"description\": \"fix \"x\"\", ",
                   "\"description\": \"d\", \"prompt\": \"do it\", \"scope\": [\"a/[b]\"], ", "}");
}

void set_counters(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
  state.SetComplexityN(static_cast<std::int64_t>(size));
}

template <std::string (*Make)(std::size_t)>
void BM_RepairJson(benchmark::State& state) {
  const std::string input = Make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(repair_json(input));
  set_counters(state, input.size());
}

template <std::string (*Make)(std::size_t)>
void BM_RepairToolArgs(benchmark::State& state) {
  const std::string input = Make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(repair_tool_args("bash", input));
  set_counters(state, input.size());
}

void BM_ExtractJsonFields(benchmark::State& state) {
  const std::string input = broken_pairs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(extract_json_fields(input));
  set_counters(state, input.size());
}

void BM_ExtractEditFileArgs(benchmark::State& state) {
  const std::string input = broken_edit(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(extract_edit_file_args(input));
  set_counters(state, input.size());
}

void BM_ExtractTaskArgs(benchmark::State& state) {
  const std::string input = broken_tasks(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(extract_task_args(input));
  set_counters(state, input.size());
}

// The whole middleware step on an edit_file call: repair, extraction, schema conversion.
class EditTool final : public vintrel::kernel::Tool {
 public:
  std::string name() const override { return "edit_file"; }
  std::string description() const override { return "Edits a file."; }
  vintrel::json::Json parameters_schema() const override {
    return vintrel::json::Json{{"type", "object"},
                               {"properties", {{"old_string", {{"type", "string"}}}}}};
  }
  vintrel::kernel::ToolResult execute(std::string_view,
                                      const vintrel::kernel::ToolContext&) override {
    return {};
  }
};

void BM_MiddlewareBefore(benchmark::State& state) {
  const std::string input = broken_edit(static_cast<std::size_t>(state.range(0)));
  auto [events, receiver] = vintrel::Channel<vintrel::kernel::AgentEvent>::open();
  vintrel::kernel::RequestCtx requests(events, std::nullopt);
  vintrel::tools::RepairToolArgsMiddleware middleware;
  EditTool tool;
  for (auto _ : state) {
    vintrel::kernel::ToolCall call{"c1", "edit_file", input};
    benchmark::DoNotOptimize(middleware.before(call, tool, requests));
    benchmark::DoNotOptimize(call.arguments);
  }
  set_counters(state, input.size());
}

#define REPAIR_SIZES ->RangeMultiplier(2)->Range(64 << 10, 512 << 10)->Complexity(benchmark::oN)

BENCHMARK_TEMPLATE(BM_RepairJson, mixed_faults) REPAIR_SIZES;
BENCHMARK_TEMPLATE(BM_RepairJson, quote_runs) REPAIR_SIZES;
BENCHMARK_TEMPLATE(BM_RepairJson, brace_runs) REPAIR_SIZES;
BENCHMARK_TEMPLATE(BM_RepairToolArgs, mixed_faults) REPAIR_SIZES;
BENCHMARK_TEMPLATE(BM_RepairToolArgs, broken_pairs) REPAIR_SIZES;
BENCHMARK(BM_ExtractJsonFields) REPAIR_SIZES;
BENCHMARK(BM_ExtractEditFileArgs) REPAIR_SIZES;
BENCHMARK(BM_ExtractTaskArgs) REPAIR_SIZES;
BENCHMARK(BM_MiddlewareBefore) REPAIR_SIZES;

}  // namespace
