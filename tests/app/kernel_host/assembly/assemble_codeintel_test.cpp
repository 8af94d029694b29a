// The code intelligence tools of an assembled session over a scripted model: the tools offered
// and answered, and the language server a diagnostics call starts, kept or, after a failed start,
// not tried again until the memo runs out.
#include "app/kernel_host/assembly/assemble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/tools/codeintel/lsp_manager.h"
#include "engine/capabilities/tools/codeintel/register_codeintel_tools.h"
#include "engine/toolkit/clock.h"
#include "tests/app/kernel_host/assembly/assemble_fixture.h"
#include "tests/support/child_program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_provider.h"

namespace kelvane::assembly {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ScriptedReply;
using Names = std::vector<std::string>;

TEST_F(AssembleTest, TheModelIsOfferedTheCodeIntelligenceToolsAndACallIsAnswered) {
  std::ofstream(project() / "app.py") << "def helper():\n    pass\n\ndef main():\n    helper()\n";
  provider_->push(ScriptedReply::tool_call("c1", "trace_callers", R"({"symbol":"helper"})"));
  provider_->push(ScriptedReply::text("ok"));
  run_turn(build(config()), "who calls helper?");

  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 2U);
  Names offered;
  for (const auto& def : requests[0].tools) offered.push_back(def.name);
  for (std::string_view name : vintrel::tools::kCodeintelToolNames) {
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
  }
  EXPECT_EQ(provider_->last_tool_results(),
            "Callers of helper (Function) in app.py:\n  [depth 1] main (Function) \xE2\x80\x94 "
            "app.py\n\n");
}

// A `pylsp` first on PATH that counts its starts in `starts` and then runs `body`.
ScopedEnv counting_pylsp(const fs::path& bin, const fs::path& starts, const std::string& body) {
  fs::create_directories(bin);
  std::ofstream(bin / "pylsp") << "#!/bin/sh\necho started >> '" << starts.string() << "'\n"
                               << body << "\n";
  fs::permissions(bin / "pylsp", fs::perms::owner_all);
  return ScopedEnv("PATH", bin.string() + ":" + std::getenv("PATH"));
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(AssembleTest, TheModelAsksForAFilesDiagnosticsAndTheServerIsKeptForTheNextCall) {
  const auto pylsp = kelvane::testing::find_program("pylsp");
  if (!pylsp) GTEST_SKIP() << "pylsp is not installed (scripts/setup installs it)";
  const fs::path starts = home_.path() / "starts";
  const ScopedEnv path =
      counting_pylsp(home_.path() / "bin", starts, "exec '" + pylsp->string() + "' \"$@\"");
  std::ofstream(project() / "bad.py") << "def f():\n    return undefined_name\n";
  for (const char* id : {"c1", "c2"}) {
    provider_->push(ScriptedReply::tool_call(id, "diagnostics", R"({"file_path":"bad.py"})"));
  }
  provider_->push(ScriptedReply::text("ok"));
  HostConfig host = config();
  // The wait ends as soon as the server has reported on the file.
  host.diagnostics_delay = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit);
  run_turn(build(host), "what is wrong in bad.py?");

  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 3U);
  Names offered;
  for (const auto& def : requests[0].tools) offered.push_back(def.name);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "diagnostics"), offered.end());
  const std::string results = provider_->last_tool_results();
  EXPECT_EQ(occurrences(results, "Found 1 diagnostics:\nbad.py:2:12 [ERROR]"), 2U) << results;
  EXPECT_EQ(occurrences(results, "undefined name 'undefined_name'"), 2U) << results;
  EXPECT_EQ(read_all(starts), "started\n");
}

TEST_F(AssembleTest, ALanguageServerThatFailedToStartIsNotTriedAgainUntilTheMemoRunsOut) {
  const fs::path starts = home_.path() / "starts";
  const ScopedEnv path = counting_pylsp(home_.path() / "bin", starts, "exit 1");
  std::ofstream(project() / "a.py") << "x = 1\n";
  for (const char* id : {"c1", "c2"}) {
    provider_->push(ScriptedReply::tool_call(id, "diagnostics", R"({"file_path":"a.py"})"));
  }
  provider_->push(ScriptedReply::text("ok"));
  provider_->push(ScriptedReply::tool_call("c3", "diagnostics", R"({"file_path":"a.py"})"));
  provider_->push(ScriptedReply::text("ok"));
  vintrel::ManualClock clock;
  HostConfig host = config();
  host.lsp_clock = &clock;
  vintrel::kernel::AgentHandle session = build(host).spawn();

  next_turn(session, "check a.py twice");
  std::string results = provider_->last_tool_results();
  EXPECT_EQ(occurrences(results, "LSP unavailable: "), 2U) << results;
  EXPECT_EQ(read_all(starts), "started\n");

  clock.advance(vintrel::tools::kFailureMemo);
  next_turn(session, "and once more");
  results = provider_->last_tool_results();
  EXPECT_EQ(occurrences(results, "LSP unavailable: "), 3U) << results;
  EXPECT_EQ(read_all(starts), "started\nstarted\n");
}

}  // namespace
}  // namespace kelvane::assembly
