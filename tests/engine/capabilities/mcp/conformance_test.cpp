// The official MCP conformance suite's client scenarios, run against our streamable HTTP client
// (conformance_client.cpp). The suite starts a scenario server on the loopback interface, runs
// the client with its URL, and judges what the server saw; it exits 0 when every check passed or
// failed as the baseline (conformance_baseline.yml) expects.
//
// Not run: the authorization scenarios ("auth/..."). Each of them begins with a first OAuth login
// (discovery, client registration, an authorization-code or client-credentials grant), which this
// client never does: it only uses and refreshes tokens saved by a login elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ChildResult;
using kelvane::testing::find_program;
using kelvane::testing::run_program;
using kelvane::testing::TempDir;

const stdfs::path kServers = kelvane::test_paths::kMcpServersDir;
const stdfs::path kClient = kelvane::test_paths::kConformanceClient;
const stdfs::path kBaseline = kelvane::test_paths::kConformanceBaseline;

TEST(McpConformance, ClientScenariosPass) {
  const stdfs::path suite =
      kServers / "@modelcontextprotocol" / "conformance" / "dist" / "index.js";
  const auto node = find_program("node");
  if (!stdfs::exists(suite) || !node) {
    GTEST_SKIP() << "the MCP conformance suite is not installed in " << kServers
                 << " (run scripts/setup)";
  }
  struct Case {
    std::string scenario;
    // The suite's time limit for the client; a scenario that waits on the client for ever (the
    // baseline's elicitation) ends sooner with a shorter one.
    std::string timeout_ms = "60000";
  };
  const std::vector<Case> cases = {
      {"initialize"},
      {"tools_call"},
      {"elicitation-sep1034-client-defaults", "5000"},
      {"sse-retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    TempDir dir;
    const ChildResult run = run_program(
        {node->string(), suite.string(), "client", "--command", kClient.string(), "--scenario",
         c.scenario, "--timeout", c.timeout_ms, "--expected-failures", kBaseline.string()},
        {"HOME=" + dir.path().string(), "PATH=" + std::string(std::getenv("PATH")),
         "TMPDIR=" + dir.path().string()},
        "", dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  }
}

}  // namespace
