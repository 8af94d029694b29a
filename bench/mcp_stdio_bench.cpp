// 1,000 sequential `echo` calls to the everything reference server over stdio: our client beside
// the official TypeScript SDK client doing the same in the same run, rounds interleaved, with the
// median and range of the time per call and the ratio of the medians. Only the calls are timed,
// not the servers' start-up. Both need scripts/setup (node and .cache/mcp-servers).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "engine/capabilities/mcp/stdio_client.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "tests/support/test_paths.h"

namespace {

namespace stdfs = std::filesystem;
using vintrel::json::Json;

constexpr int kCalls = 1000;
constexpr int kRounds = 5;

const stdfs::path kServers = kelvane::test_paths::kMcpServersDir;

// The SDK side: connects its stdio client, times the calls with the same arguments as ours and
// prints the milliseconds they took.
constexpr std::string_view kSdkScript = R"js(
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
const [entry, count] = process.argv.slice(1);
const transport = new StdioClientTransport({ command: process.execPath, args: [entry, "stdio"], stderr: "ignore" });
const client = new Client({ name: "bench", version: "1" });
await client.connect(transport);
const started = performance.now();
for (let i = 0; i < Number(count); i++) {
  await client.callTool({ name: "echo", arguments: { message: "message " + i } });
}
console.log((performance.now() - started).toFixed(3));
await client.close();
)js";

stdfs::path server_entry() {
  return kServers / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
}

// Microseconds per call, or a negative number on failure.
double ours() {
  const vintrel::Clock& clock = vintrel::Clock::real();
  vintrel::mcp::StdioTransport config{"node", {server_entry().string(), "stdio"}, {}, std::nullopt};
  vintrel::mcp::StdioClient client("everything", config, clock);
  if (auto init = client.initialize(); !init) {
    std::fprintf(stderr, "ours: %s\n", init.error().message().c_str());
    return -1;
  }
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto result = client.call_tool("echo", Json{{"message", "message " + std::to_string(i)}});
    if (!result) {
      std::fprintf(stderr, "ours: %s\n", result.error().message().c_str());
      return -1;
    }
  }
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - started;
  return took.count() / kCalls;
}

double sdk() {
  vintrel::world::Command node("node");
  node.arg("--input-type=module")
      .arg("-e")
      .arg(kSdkScript)
      .arg(server_entry().string())
      .arg(std::to_string(kCalls))
      .current_dir(kServers.parent_path());
  auto out = vintrel::world::run_command(node, {});
  if (!out || !out->status.exited || out->status.code != 0) {
    std::fprintf(stderr, "sdk: %s\n", out ? out->stderr.c_str() : "did not run");
    return -1;
  }
  return std::stod(out->stdout) * 1000.0 / kCalls;
}

}  // namespace

int main() {
  if (!stdfs::exists(server_entry())) {
    std::fprintf(stderr, "the MCP reference servers are not installed in %s (run scripts/setup)\n",
                 kServers.c_str());
    return 1;
  }
  std::vector<double> our_times;
  std::vector<double> sdk_times;
  for (int round = 0; round < kRounds; ++round) {
    const double a = ours();
    const double b = sdk();
    if (a < 0 || b < 0) return 1;
    our_times.push_back(a);
    sdk_times.push_back(b);
  }
  const auto o = kelvane::bench::spread_of(our_times);
  const auto s = kelvane::bench::spread_of(sdk_times);
  std::printf("%d echo calls per round, %d rounds, microseconds per call: median (range)\n", kCalls,
              kRounds);
  std::printf("  vintrel StdioClient  %s\n", kelvane::bench::format_spread(o).c_str());
  std::printf("  TypeScript SDK       %s\n", kelvane::bench::format_spread(s).c_str());
  std::printf("  ratio (ours / SDK)   %.2f\n", o.median / s.median);
  return 0;
}
