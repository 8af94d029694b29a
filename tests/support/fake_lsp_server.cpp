/*
 * Plays the server's side of an LSP session over two named pipes that a bash command joins to the
 * client's standard streams. The pipes must be open before messages can pass: serve_handshake
 * opens them on its own thread, accept_without_answer on the caller's. That thread and the test
 * share output_ and input_ without a lock, so wait_connected has to come before the test's own
 * sends and receives.
 */
#include "tests/support/fake_lsp_server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "engine/capabilities/codeintel/lsp/uri.h"
#include "engine/toolkit/json.h"

namespace kelvane::testing {

using vintrel::UniqueFd;
using vintrel::json::Json;

FakeLspServer::FakeLspServer(const std::filesystem::path& dir)
    : to_client_(dir / "to-client"), from_client_(dir / "from-client") {
  for (const std::filesystem::path& pipe : {to_client_, from_client_}) {
    if (::mkfifo(pipe.c_str(), 0600) != 0) {
      throw std::system_error(errno, std::generic_category(), "mkfifo " + pipe.string());
    }
  }
}

FakeLspServer::~FakeLspServer() {
  // Destroying a std::thread that is still joinable ends the program, so a handshake nobody waited
  // for is joined here.
  if (connecting_.joinable()) {
    // A start that failed never opened the pipes: open their other ends so the opens finish.
    UniqueFd reader(::open(to_client_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    UniqueFd writer(::open(from_client_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    connecting_.join();
  }
}

vintrel::codeintel::LspServerConfig FakeLspServer::config() const {
  // The paths reach the script as $0 and $1, so they need no quoting inside it. The background cat
  // feeds the client, and exec turns the shell itself into the cat that drains the client's
  // messages.
  return {
      .command = "bash",
      .args = {"-c", "cat \"$0\" & exec cat > \"$1\"", to_client_.string(), from_client_.string()}};
}

void FakeLspServer::open_pipes() {
  // Each open blocks until the other end is opened. The command opens its two ends in separate
  // processes, so neither waits for the other.
  output_.emplace(UniqueFd(::open(to_client_.c_str(), O_WRONLY | O_CLOEXEC)));
  input_.emplace(UniqueFd(::open(from_client_.c_str(), O_RDONLY | O_CLOEXEC)));
}

void FakeLspServer::serve_handshake(Json result, std::vector<Json>* handshake) {
  connecting_ = std::thread([this, result = std::move(result), handshake] {
    open_pipes();
    const Json initialize = receive();
    // The stream ended before a message came; `handshake` is then left untouched.
    if (!initialize.is_object()) return;
    // A failed write shows as the client's failed start.
    (void)output_->write_message(
        Json{{"jsonrpc", "2.0"}, {"id", initialize["id"]}, {"result", result}});
    const Json initialized = receive();
    // Written on the connecting thread, so the vector must outlive it and be read only after
    // wait_connected.
    if (handshake != nullptr) *handshake = {initialize, initialized};
  });
}

void FakeLspServer::serve_handshake() {
  serve_handshake(Json{{"capabilities", Json::object()}});
}

Json FakeLspServer::accept_without_answer() {
  open_pipes();
  return receive();
}

void FakeLspServer::wait_connected() {
  if (connecting_.joinable()) connecting_.join();
}

Json FakeLspServer::receive() {
  auto message = input_->read_message();
  // A failed read and the end of the stream both come back as null.
  if (!message || !*message) return nullptr;
  return ***message;
}

std::string FakeLspServer::next_method() {
  const Json message = receive();
  // The message is consumed even when it has no method, so an answer from the client also uses up
  // one call.
  if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) {
    return "";
  }
  return message["method"].get<std::string>();
}

void FakeLspServer::send(const Json& message) {
  if (auto sent = output_->write_message(message); !sent) {
    throw std::runtime_error("the fake language server's write failed: " + sent.error().message);
  }
}

void FakeLspServer::answer(const Json& request, Json result) {
  // The client matches an answer to its request by id, so `request` must carry one.
  send(Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}});
}

void FakeLspServer::publish(const std::filesystem::path& file, std::string_view diagnostics) {
  auto uri = vintrel::codeintel::path_to_uri(file);
  if (!uri) throw std::runtime_error("no file URI for " + file.string());
  // Parsed before anything is sent, so malformed text throws here and the client sees no message.
  auto items = vintrel::json::parse_strict(diagnostics);
  if (!items)
    throw std::runtime_error("diagnostics that are not JSON: " + std::string(diagnostics));
  send(Json{{"jsonrpc", "2.0"},
            {"method", "textDocument/publishDiagnostics"},
            {"params", {{"uri", *uri}, {"diagnostics", std::move(*items)}}}});
}

void FakeLspServer::close_output() {
  // Only the writer goes away; input_ stays, so messages from the client can still be read.
  // Nothing may be sent afterwards.
  output_.reset();
}

}  // namespace kelvane::testing
