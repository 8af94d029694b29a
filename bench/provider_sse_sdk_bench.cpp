// The OpenAI-compatible stream decoder beside the event-stream parser of the official OpenAI
// TypeScript SDK (node), on the same recorded answer of 4 MiB fed in 16 KiB pieces, rounds
// alternating: each round times kDecodes decodes of ours in this process and kDecodes of the
// SDK's in a fresh node (after kWarmups that warm its compiler up), and keeps the median of each.
// Prints the medians and ranges of the rounds and how many times faster ours is. Needs
// scripts/setup (node and .cache/openai-sdk).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/recorded_sse.h"
#include "bench/spread.h"
#include "engine/capabilities/world/process.h"

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kBodyBytes = 4 << 20;
constexpr int kRounds = 7;
constexpr int kDecodes = 9;
constexpr int kWarmups = 5;

const stdfs::path kSdk = KELVANE_OPENAI_SDK_DIR;

// Decodes the body as a streamed response would deliver it, counting the chunks the SDK yields,
// and prints the median milliseconds of the timed decodes.
constexpr std::string_view kSdkScript = R"js(
import { readFileSync } from "node:fs";
import { Stream } from "openai/streaming";
const [file, warmups, decodes, piece] = process.argv.slice(1).map((v, i) => i ? Number(v) : v);
const body = readFileSync(file);
async function decode() {
  const stream = new ReadableStream({
    start(controller) {
      for (let at = 0; at < body.length; at += piece) controller.enqueue(body.subarray(at, at + piece));
      controller.close();
    },
  });
  const response = new Response(stream, { headers: { "content-type": "text/event-stream" } });
  let chunks = 0;
  for await (const chunk of Stream.fromSSEResponse(response, new AbortController())) chunks++;
  return chunks;
}
for (let i = 0; i < warmups; i++) await decode();
const times = [];
for (let i = 0; i < decodes; i++) {
  const started = performance.now();
  await decode();
  times.push(performance.now() - started);
}
times.sort((a, b) => a - b);
console.log(times[times.length >> 1].toFixed(3));
)js";

double median_of(std::vector<double> values) {
  return kelvane::bench::spread_of(std::move(values)).median;
}

double ours(const std::string& body) {
  std::vector<double> times;
  std::size_t events = 0;
  for (int i = 0; i < kDecodes; ++i) {
    const auto started = std::chrono::steady_clock::now();
    events += kelvane::bench::decode_in_pieces(body);
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - started;
    times.push_back(took.count());
  }
  if (events == 0) return -1;
  return median_of(times);
}

double sdk(const stdfs::path& file) {
  vintrel::world::Command node("node");
  node.arg("--input-type=module")
      .arg("-e")
      .arg(kSdkScript)
      .arg(file.string())
      .arg(std::to_string(kWarmups))
      .arg(std::to_string(kDecodes))
      .arg(std::to_string(kelvane::bench::kSsePiece))
      .current_dir(kSdk);
  auto out = vintrel::world::run_command(node, {});
  if (!out || !out->status.exited || out->status.code != 0) {
    std::fprintf(stderr, "sdk: %s\n", out ? out->stderr.c_str() : "did not run");
    return -1;
  }
  return std::stod(out->stdout);
}

}  // namespace

int main() {
  if (!stdfs::exists(kSdk / "node_modules" / "openai")) {
    std::fprintf(stderr, "the OpenAI SDK is not installed in %s (run scripts/setup)\n",
                 kSdk.c_str());
    return 1;
  }
  const std::string body = kelvane::bench::joined(kelvane::bench::recorded_lines(kBodyBytes));
  const stdfs::path file =
      stdfs::temp_directory_path() / ("kelvane-sse-bench-" + std::to_string(::getpid()) + ".sse");
  std::ofstream(file, std::ios::binary) << body;
  std::vector<double> our_times;
  std::vector<double> sdk_times;
  for (int round = 0; round < kRounds; ++round) {
    const double a = ours(body);
    const double b = sdk(file);
    if (a < 0 || b < 0) {
      stdfs::remove(file);
      return 1;
    }
    our_times.push_back(a);
    sdk_times.push_back(b);
  }
  stdfs::remove(file);
  const auto o = kelvane::bench::spread_of(our_times);
  const auto s = kelvane::bench::spread_of(sdk_times);
  std::printf("%zu bytes of events in %zu-byte pieces, %d rounds of %d decodes each, the median\n"
              "decode of each round in milliseconds: median (range) of the rounds\n",
              body.size(), kelvane::bench::kSsePiece, kRounds, kDecodes);
  std::printf("  SseDecoder            %s\n", kelvane::bench::format_spread(o).c_str());
  std::printf("  OpenAI SDK (node)     %s\n", kelvane::bench::format_spread(s).c_str());
  std::printf("  times faster (SDK / ours)  %.2f\n", s.median / o.median);
  return 0;
}
