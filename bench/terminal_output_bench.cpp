// Throughput and peak memory of a terminal whose program prints 100 MB, beside the same program
// read straight from a pipe.
//
//   kelvane_terminal_output_bench                    # three fresh processes a case, then the ratio
//   kelvane_terminal_output_bench --case=terminal    # one run in this process
//
// "terminal": a `TerminalManager` runs the shell, which runs `head -c 100000000 /dev/zero`; every
// "terminal-output" event is written as the window's script on the emitting thread, then goes
// through a main loop of its own (one thread taking posted work in order) that decodes its Base64
// as the page does, and confirms the delivery there. "pipe": the same program, its output read from
// a pipe in 64 KiB reads and dropped: what the bytes cost without a terminal and without events.
//
// A peak resident set is a high-water mark, so every run is its own process of this program;
// the child prints one line of figures. Counters, each the median with "_min" and "_max":
// `MB_per_s`, `peak_rss_MiB` and `start_rss_MiB` (the resident set before the run).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/terminal/terminal_manager.h"
#include "bench/process_figures.h"
#include "bench/spread.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/base64.h"
#include "engine/toolkit/json.h"

namespace {

using kelvane::bench::current_rss_mib;
using kelvane::bench::peak_rss_mib;
using kelvane::bench::Spread;
using kelvane::bench::spread_of;
using vintrel::json::Json;

constexpr long kOutputBytes = 100L * 1000 * 1000;
constexpr int kRunsPerCase = 3;
constexpr std::string_view kCaseFlag = "--case=";
constexpr std::string_view kEndMarker = "bench-end:49";

std::string printing_command() {
  return "head -c " + std::to_string(kOutputBytes) + " /dev/zero";
}

// A main loop as the window has one: posted work runs in order on its own thread.
class MainLoop final : public kelvane::terminal::TerminalEvents {
 public:
  MainLoop() : thread_([this] { run(); }) {}
  ~MainLoop() override {
    post({});
    thread_.join();
  }

  // As the window does: the script is written on the emitting thread, the loop hands it on
  // (here: the page's part, decoding the data).
  void emit(std::string_view name, const Json& payload) override {
    std::string script = std::string(name) + "(" + vintrel::json::dump(payload) + ")";
    if (name != "terminal-output") return;
    post([this, data = payload.at("data").get<std::string>(), script = std::move(script)] {
      const auto bytes = vintrel::base64::decode(data);
      received_ += bytes ? bytes->size() : 0;
      tail_ += bytes ? *bytes : std::string();
      if (tail_.size() > 256) tail_.erase(0, tail_.size() - 256);
      if (tail_.find(kEndMarker) != std::string::npos) {
        std::lock_guard guard(mutex_);
        ended_ = true;
        cv_.notify_all();
      }
    });
  }
  void after_delivery(std::function<void()> done) override { post(std::move(done)); }

  void wait_for_end() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ended_; });
  }
  [[nodiscard]] std::size_t received() const { return received_; }

 private:
  void post(std::function<void()> work) {
    {
      std::lock_guard guard(mutex_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_all();
  }
  void run() {
    while (true) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!work) return;
      work();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool ended_ = false;
  std::size_t received_ = 0;  // main loop only, read after the end
  std::string tail_;
  std::thread thread_;
};

// One run in this process: seconds taken, or none.
std::optional<double> run_terminal() {
  ::setenv("SHELL", "/bin/sh", 1);  // before any thread of the run exists
  auto loop = std::make_shared<MainLoop>();
  auto terminals = std::make_unique<kelvane::terminal::TerminalManager>(loop);
  if (!terminals->create("bench", std::nullopt, 120, 40)) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  if (!terminals->write("bench", printing_command() + "; echo \"bench-end:$((7*7))\"\r")) {
    return std::nullopt;
  }
  loop->wait_for_end();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  terminals.reset();
  if (loop->received() < static_cast<std::size_t>(kOutputBytes)) return std::nullopt;
  return elapsed.count();
}

std::optional<double> run_pipe() {
  vintrel::world::Command command("/bin/sh");
  command.arg("-c").arg(printing_command()).stderr_to(vintrel::world::Stdio::Null);
  const auto started = std::chrono::steady_clock::now();
  auto child = vintrel::world::ChildProcess::spawn(command);
  if (!child) return std::nullopt;
  vintrel::UniqueFd out = child->take_stdout();
  std::vector<char> buffer(64 * 1024);
  long total = 0;
  while (true) {
    const ssize_t got = ::read(out.get(), buffer.data(), buffer.size());
    if (got <= 0) break;
    total += got;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  if (total != kOutputBytes) return std::nullopt;
  return elapsed.count();
}

const std::map<std::string_view, std::function<std::optional<double>()>>& runs() {
  static const std::map<std::string_view, std::function<std::optional<double>()>> all = {
      {"terminal", run_terminal}, {"pipe", run_pipe}};
  return all;
}

int run_case(std::string_view name) {
  const auto found = runs().find(name);
  if (found == runs().end()) return 2;
  const double start_rss = current_rss_mib();
  const std::optional<double> seconds = found->second();
  if (!seconds) return 1;
  std::printf("%.6f %.3f %.3f\n", *seconds, peak_rss_mib(), start_rss);
  return 0;
}

struct Figures {
  double seconds = 0;
  double peak_rss_mib = 0;
  double start_rss_mib = 0;
};

std::optional<Figures> run_child(const std::string& self, std::string_view name) {
  vintrel::world::Command child(self);
  child.arg(std::string(kCaseFlag) + std::string(name)).stderr_to(vintrel::world::Stdio::Null);
  auto ran = vintrel::world::run_command(child);
  if (!ran || !ran->status.exited || ran->status.code != 0) return std::nullopt;
  std::istringstream line(ran->stdout);
  Figures figures;
  if (!(line >> figures.seconds >> figures.peak_rss_mib >> figures.start_rss_mib)) {
    return std::nullopt;
  }
  return figures;
}

std::map<std::string, std::vector<double>>& throughputs() {
  static std::map<std::string, std::vector<double>> by_case;
  return by_case;
}

void run_in_children(benchmark::State& state, const std::string& self, std::string_view name) {
  std::vector<double> rate, peak, start;
  for (auto _ : state) {
    const std::optional<Figures> figures = run_child(self, name);
    if (!figures) {
      state.SkipWithError("the run's process failed");
      break;
    }
    state.SetIterationTime(figures->seconds);
    rate.push_back(static_cast<double>(kOutputBytes) / 1e6 / figures->seconds);
    peak.push_back(figures->peak_rss_mib);
    start.push_back(figures->start_rss_mib);
  }
  kelvane::bench::report_spread(state, "MB_per_s", rate);
  kelvane::bench::report_spread(state, "peak_rss_MiB", peak);
  kelvane::bench::report_spread(state, "start_rss_MiB", start);
  throughputs()[std::string(name)] = rate;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with(kCaseFlag)) return run_case(arg.substr(kCaseFlag.size()));
  }
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) {
    std::fprintf(stderr, "cannot find this program: %s\n", error.message().c_str());
    return 1;
  }
  for (const std::string_view name : {std::string_view("pipe"), std::string_view("terminal")}) {
    benchmark::RegisterBenchmark(
        ("BM_Print100Mb/" + std::string(name)).c_str(),
        [&self, name](benchmark::State& state) { run_in_children(state, self, name); })
        ->Iterations(kRunsPerCase)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& rates = throughputs();
  if (rates.contains("pipe") && rates.contains("terminal") && !rates.at("pipe").empty() &&
      !rates.at("terminal").empty()) {
    const Spread pipe = spread_of(rates.at("pipe"));
    const Spread terminal = spread_of(rates.at("terminal"));
    std::printf("MB/s: terminal %s, pipe %s, terminal/pipe %.3f\n",
                kelvane::bench::format_spread(terminal).c_str(),
                kelvane::bench::format_spread(pipe).c_str(), terminal.median / pipe.median);
  }
  return 0;
}
