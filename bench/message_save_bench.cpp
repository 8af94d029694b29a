// A turn save (`SessionService::save_kernel_messages`) of conversations of 100, 1,000 and
// 10,000 messages, and of 100 messages carrying 5 MB of images: the time of one save, which
// writes the whole body, the search text and the reconciled sidecar in one immediate
// transaction.
//
//   kelvane_message_save_bench   # HOME and the database go to a fresh temporary folder
//
// The stored conversation is the new one without its last turn, so each save takes the path of
// a turn end (the stored messages are a prefix, nothing is archived).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/sessions/session_service.h"
#include "engine/kernel/message.h"

namespace {

namespace stdfs = std::filesystem;
using vintrel::kernel::ImageContent;
using vintrel::kernel::Message;
using vintrel::kernel::ToolCall;

constexpr std::size_t kImageBytes = 5 * 1024 * 1024;
constexpr std::size_t kImages = 5;

stdfs::path g_root;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "message save bench: %s\n", message.c_str());
  std::exit(1);
}

// Turns of four messages: a prompt, a tool call, its result and the answer.
std::vector<Message> conversation(std::size_t messages, std::size_t image_bytes) {
  std::vector<Message> out;
  std::size_t turn = 0;
  while (out.size() < messages) {
    out.push_back(Message::user("请检查模块 " + std::to_string(turn) + " 的构建错误并修复"));
    const std::string id = "call_" + std::to_string(turn);
    out.push_back(Message::assistant("先看一下日志。",
                                     {ToolCall{id, "bash", R"({"command":"make 2>&1 | tail"})"}}));
    out.push_back(Message::tool_result(id, std::string(400, 'o'), false));
    out.push_back(Message::assistant(std::string(600, 'a'), {}));
    ++turn;
  }
  out.resize(messages);
  if (image_bytes > 0) {
    // The images ride on the first prompts, as screenshots the user pasted.
    for (std::size_t i = 0; i < kImages; ++i) {
      out[i * 4].images.push_back(
          ImageContent{"image/png", std::string(image_bytes / kImages, 'Q')});
    }
  }
  return out;
}

void BM_TurnSave(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  const std::size_t image_bytes = state.range(1) != 0 ? kImageBytes : 0;
  const stdfs::path db =
      g_root / ("save-" + std::to_string(messages) + "-" + std::to_string(image_bytes) + ".db");
  const kelvane::sessions::SessionService service(db);
  const std::vector<Message> full = conversation(messages, image_bytes);
  const std::vector<Message> before(full.begin(), full.end() - 2);
  if (!service.save_kernel_messages("bench", "/w", before)) fail("first save failed");
  for (auto _ : state) {
    auto saved = service.save_kernel_messages("bench", "/w", full);
    if (!saved) fail(saved.error().display());
  }
  state.SetLabel(std::to_string(messages) + " messages" + (image_bytes ? ", 5 MB images" : ""));
}
BENCHMARK(BM_TurnSave)
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/kelvane-message-save-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail("no temporary folder");
  g_root = pattern;
  // The save's diagnostics go to the logs folder of the home: never the real one. Set before any
  // thread exists.
  ::setenv("HOME", pattern, 1);
  ::setenv("VINTREL_HOME", pattern, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stdfs::remove_all(g_root);
  return 0;
}
