/*
 * Locates the installed MCP servers, builds the configuration text that launches one over stdio,
 * and runs one over HTTP as a child process. The HTTP constructor forks node with its standard
 * error on a pipe and reads that until the server announces its port, so a test should check
 * ready() before using url().
 */
#include "tests/support/mcp_reference_servers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/toolkit/json.h"
#include "tests/support/child_program.h"

#include "tests/support/loopback_http_server.h"

namespace kelvane::testing {

std::filesystem::path reference_server_entry(const std::filesystem::path& servers_dir,
                                             std::string_view server) {
  return servers_dir / "@modelcontextprotocol" / std::string(server) / "dist" / "index.js";
}

::testing::AssertionResult reference_servers_installed(const std::filesystem::path& servers_dir) {
  if (!find_program("node")) return ::testing::AssertionFailure() << "node is not on PATH";
  for (const char* server : {"server-everything", "server-filesystem", "server-memory"}) {
    if (!std::filesystem::exists(reference_server_entry(servers_dir, server))) {
      return ::testing::AssertionFailure()
             << "the MCP reference server " << server << " is not installed in " << servers_dir
             << " (run scripts/setup)";
    }
  }
  return ::testing::AssertionSuccess();
}

std::string stdio_server_entry(const std::filesystem::path& entry,
                               const std::vector<std::string>& args) {
  vintrel::json::Json all = vintrel::json::Json::array();
  // The script comes first because node runs its first argument: entry /s/index.js with args
  // {"/data"} gives ["/s/index.js", "/data"].
  all.push_back(entry.string());
  for (const std::string& arg : args) all.push_back(arg);
  vintrel::json::Json server = vintrel::json::Json::object();
  server["command"] = "node";
  server["args"] = std::move(all);
  return server.dump();
}

EverythingHttpServer::EverythingHttpServer(const std::filesystem::path& entry) {
  port_ = free_port();
  int err[2];
  // Close-on-exec drops both pipe ends in node; the copy that dup2 makes on descriptor 2 stays
  // open. If this fails, pid_ stays -1 and ready_ false.
  if (::pipe2(err, O_CLOEXEC) != 0) return;
  const std::string script = entry.string();
  const std::string port = std::to_string(port_);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(err[1], 2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::setenv("PORT", port.c_str(), 1);
    ::execlp("node", "node", script.c_str(), "streamableHttp", nullptr);
    ::_exit(127);
  }
  ::close(err[1]);
  // The server says on its standard error when it listens.
  std::string seen;
  char buffer[512];
  // The parent has closed its write end, so a failed fork or exec shows up as end of file and
  // leaves ready_ false.
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) {
    seen.append(buffer, static_cast<std::size_t>(n));
    // Searches all text so far, since the phrase may be split between two reads.
    if (seen.find("listening on port") != std::string::npos) {
      ready_ = true;
      break;
    }
  }
  ::close(err[0]);
}

EverythingHttpServer::~EverythingHttpServer() {
  // Negating -1 would signal process 1, and 0 would signal the test's own group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string EverythingHttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
}

}  // namespace kelvane::testing
