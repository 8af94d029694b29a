// The MCP reference servers (server-everything, server-filesystem, server-memory) that
// scripts/setup installs under .cache/mcp-servers, as peers of tests: their entry scripts, the
// mcp.json entries that run them, and server-everything in streamable HTTP mode.
//
//   const auto servers = reference_servers_dir();
//   ASSERT_TRUE(reference_servers_installed(servers));
//   EverythingHttpServer http(reference_server_entry(servers, "server-everything"));
//   config["mcpServers"]["web"] = {{"url", http.url()}};
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_paths.h"

namespace kelvane::testing {

// The folder that scripts/setup installs them in; the program gives kMcpServersDir
// (kelvane_test_path).
[[nodiscard]] inline std::filesystem::path reference_servers_dir() {
  return test_paths::kMcpServersDir;
}

// <servers_dir>/@modelcontextprotocol/<server>/dist/index.js
[[nodiscard]] std::filesystem::path reference_server_entry(const std::filesystem::path& servers_dir,
                                                           std::string_view server);

// Fails, naming the folder and scripts/setup, when a reference server or node is missing.
[[nodiscard]] ::testing::AssertionResult
reference_servers_installed(const std::filesystem::path& servers_dir);

// The mcp.json entry (as JSON text) that runs `node <entry> <args...>` on stdio.
[[nodiscard]] std::string stdio_server_entry(const std::filesystem::path& entry,
                                             const std::vector<std::string>& args = {});

class EverythingHttpServer {
 public:
  // Starts `node <entry> streamableHttp` on a free port and waits until the server says it
  // listens.
  explicit EverythingHttpServer(const std::filesystem::path& entry);
  EverythingHttpServer(const EverythingHttpServer&) = delete;
  EverythingHttpServer& operator=(const EverythingHttpServer&) = delete;
  // Kills the server with its process group.
  ~EverythingHttpServer();

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string url() const;

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace kelvane::testing
