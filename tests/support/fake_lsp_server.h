// FakeLspServer: a language server played by the test. The client starts bash, which copies one
// named pipe to its standard output and its standard input to another, and the test reads and
// writes the other ends of those pipes with the real framing.
//
//   FakeLspServer server(dir.path());
//   server.serve_handshake();  // answers "initialize" once the client has started
//   auto client = LspClient::spawn(server.config(), dir.path(), clock);
//   server.wait_connected();
//   EXPECT_EQ(server.next_method(), "textDocument/didOpen");
//   server.publish(file, R"([{"range":{"start":{"line":0,"character":0}},"message":"bad"}])");
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/capabilities/codeintel/lsp/client.h"
#include "engine/capabilities/codeintel/lsp/framing.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::testing {

class FakeLspServer {
 public:
  // Makes the two named pipes in `dir`; throws when it cannot.
  explicit FakeLspServer(const std::filesystem::path& dir);
  FakeLspServer(const FakeLspServer&) = delete;
  FakeLspServer& operator=(const FakeLspServer&) = delete;
  ~FakeLspServer();

  // The server's command: bash joining its standard input and output to the pipes.
  vintrel::codeintel::LspServerConfig config() const;

  // Opens the pipes on a thread of its own (the opens wait for the client's side), then answers
  // "initialize" with `result` and reads "initialized". `handshake` gets both messages.
  void serve_handshake(vintrel::json::Json result,
                       std::vector<vintrel::json::Json>* handshake = nullptr);
  // The same with a server of no capabilities.
  void serve_handshake();
  // Opens the pipes and reads "initialize" without answering it.
  vintrel::json::Json accept_without_answer();
  void wait_connected();

  // The next message from the client, or null once its stream ended.
  vintrel::json::Json receive();
  // The "method" of the next message from the client; empty for an answer or once the stream
  // ended.
  std::string next_method();
  // Writes `message`; throws when the write fails.
  void send(const vintrel::json::Json& message);
  void answer(const vintrel::json::Json& request, vintrel::json::Json result);
  // A publishDiagnostics notification for `file` with `diagnostics`, a JSON array as text.
  void publish(const std::filesystem::path& file, std::string_view diagnostics);
  // Ends the server's output, as a server that exits does.
  void close_output();

 private:
  void open_pipes();

  std::filesystem::path to_client_;
  std::filesystem::path from_client_;
  std::optional<vintrel::codeintel::LspWriter> output_;
  std::optional<vintrel::codeintel::LspReader> input_;
  std::thread connecting_;
};

}  // namespace kelvane::testing
