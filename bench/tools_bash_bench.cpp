// Cost of reading shell commands before they run: the destructive-command classifier, the scan of
// destroyed paths and the sensitive-path test, on everyday commands and on 100 KB inputs (a
// script written through a here-document, a long operand list, a long pipeline).
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include "engine/capabilities/tools/bash/destructive.h"
#include "engine/capabilities/tools/bash/workspace_gate.h"
#include "engine/capabilities/tools/sensitive_paths.h"

namespace {

using vintrel::tools::SensitivePaths;
using vintrel::tools::bash::check_destructive_command;
using vintrel::tools::bash::scan_destructive_bash;

// A lower bound, not an exact size: the builders append whole units until they reach 102,400 bytes
// and then may add an ending, so the large benchmarks report throughput from the real string size.
constexpr std::size_t kLargeBytes = 100 * 1024;

constexpr std::array<std::string_view, 10> kTypicalCommands = {
    "ls -la",
    "git status && git diff --stat",
    "cd frontend && npm test -- --watch=false 2>&1 | tail -50",
    "rm -rf node_modules dist/",
    "cargo build --release 2>&1 | grep -E 'error|warning' | head -20",
    "FOO=1 timeout 60 pytest -x tests/ > /tmp/out.txt",
    "find . -name '*.rs' | xargs wc -l | sort -n",
    "bash -c 'make -j8 && make install'",
    "git checkout -b feature/x && git commit -am 'wip'",
    "echo \"$(date)\" >> build.log; ./scripts/run.sh --verbose",
};

// A Python generator written by a here-document: every kind of separator on every few lines.
std::string heredoc_script() {
  // Quoting the delimiter makes the shell take the body literally, so its |, && and ; separate no
  // commands. Only the cat and the python3 after the closing EOF are commands.
  std::string script = "cat > gen.py <<'EOF'\n";
  const std::string_view lines = "def f(a, b):\n"
                                 "    if a and b or not a: return a | b  # mask\n"
                                 "    x = [i for i in range(10) if i % 2]; y = x && z\n"
                                 "    print('done', a, b); return x || y\n";
  while (script.size() < kLargeBytes) script += lines;
  // The body ends in a newline, which puts EOF alone on its line, as a here-document's terminator
  // must be.
  return script + "EOF\npython3 gen.py";
}

std::string long_operand_list() {
  std::string command = "rm -f";
  // The counter makes every path distinct. At 25 to 28 bytes an operand, the loop yields about
  // 3,700 operands for a single rm.
  for (int i = 0; command.size() < kLargeBytes; ++i) {
    command += " src/module_" + std::to_string(i) + "/generated.o";
  }
  return command;
}

std::string long_pipeline() {
  // Each round adds 31 bytes and two stages, so the result has over 6,000 short commands, where
  // the operand list has one long command.
  std::string command = "cat input.txt";
  while (command.size() < kLargeBytes) command += " | grep -v '^#' | sed 's/a/b/g'";
  return command + " > output.txt";
}

void BM_ClassifyTypical(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(check_destructive_command(kTypicalCommands[i]));
    // The index wraps from 9 to 0 and carries over between iterations, so the reported time is an
    // average over the mix of commands, not the cost of one.
    i = (i + 1) % kTypicalCommands.size();
  }
}
BENCHMARK(BM_ClassifyTypical);

void BM_ScanTypical(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(scan_destructive_bash(kTypicalCommands[i]));
    i = (i + 1) % kTypicalCommands.size();
  }
}
BENCHMARK(BM_ScanTypical);

void BM_ReferencesTypical(benchmark::State& state) {
  const SensitivePaths sensitive("/home/user/.vintrel", ".vintrel");
  std::size_t i = 0;
  for (auto _ : state) {
    // The arguments are built inside the timed loop, so this figure includes the string
    // concatenation as well as the lookup.
    const std::string arguments = R"({"command":")" + std::string(kTypicalCommands[i]) + R"("})";
    benchmark::DoNotOptimize(sensitive.references(arguments));
    i = (i + 1) % kTypicalCommands.size();
  }
}
BENCHMARK(BM_ReferencesTypical);

// The builder is a template argument, so each registration below names its own input. It runs once
// before the loop, which keeps its cost out of the timing.
template <std::string (*Make)()>
void BM_ClassifyLarge(benchmark::State& state) {
  const std::string command = Make();
  for (auto _ : state) benchmark::DoNotOptimize(check_destructive_command(command));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * command.size()));
}
BENCHMARK(BM_ClassifyLarge<heredoc_script>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassifyLarge<long_operand_list>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassifyLarge<long_pipeline>)->Unit(benchmark::kMillisecond);

template <std::string (*Make)()>
void BM_ScanLarge(benchmark::State& state) {
  const std::string command = Make();
  for (auto _ : state) benchmark::DoNotOptimize(scan_destructive_bash(command));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * command.size()));
}
BENCHMARK(BM_ScanLarge<heredoc_script>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanLarge<long_operand_list>)->Unit(benchmark::kMicrosecond);

void BM_ReferencesLarge(benchmark::State& state) {
  const SensitivePaths sensitive("/home/user/.vintrel", ".vintrel");
  std::string arguments = R"({"command":")";
  // A JSON string can't hold a raw newline, so each one becomes a backslash and an n; quotes and
  // backslashes get a backslash in front.
  for (char c : heredoc_script()) {
    if (c == '\n') {
      arguments += "\\n";
    } else if (c == '"' || c == '\\') {
      arguments += '\\';
      arguments += c;
    } else {
      arguments += c;
    }
  }
  arguments += R"("})";
  for (auto _ : state) benchmark::DoNotOptimize(sensitive.references(arguments));
  // Counts the escaped text, which is one byte longer than the script for each newline, plus the
  // JSON wrapper.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * arguments.size()));
}
BENCHMARK(BM_ReferencesLarge)->Unit(benchmark::kMicrosecond);

}  // namespace
