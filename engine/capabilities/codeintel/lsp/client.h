// `LspClient`: one running language server, a child process in its own process group that
// speaks the Language Server Protocol on its standard input and output.
//
// `spawn` starts the server in the project root and performs the "initialize" handshake; the
// client then sends requests (each waiting for its answer at most 30 s on the client's clock,
// optionally cancellable), notifications and whole-text document syncs, while one reader task
// answers the server's own requests as a read-only client and keeps the diagnostics the server
// publishes. Dropping the client stops the reader and kills the server's whole process group; no
// shutdown request is sent.
//
// clang-format off
//   auto client = LspClient::spawn({.command = "clangd"}, "/work/project");
//   if (!client) return Err(client.error());       // "failed to spawn clangd: ..."
//   (*client)->sync_document("/work/project/a.cpp", "cpp", text);
//   auto found = (*client)->diagnostics("/work/project/a.cpp");
// clang-format on
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/codeintel/lsp/diagnostic.h"
#include "engine/capabilities/codeintel/lsp/lsp_error.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/unique_fd.h"

namespace vintrel::world {
class ChildProcess;
}

namespace vintrel::codeintel {

// The longest a request waits for its answer.
inline constexpr std::chrono::seconds LSP_REQUEST_TIMEOUT{30};
// The longest a cancelled request spends sending "$/cancelRequest".
inline constexpr std::chrono::milliseconds CANCEL_NOTIFY_TIMEOUT{100};

// One language server: the program, looked up on PATH, its arguments, and the file names that
// mark a project root for it (the start-up reads only the first two).
struct LspServerConfig {
  std::string command;
  std::vector<std::string> args{};
  std::vector<std::string> root_markers{};
};

// The unit in which the server's "character" offsets count: bytes of UTF-8, UTF-16 code units, or
// Unicode scalar values.
enum class PositionEncoding : std::uint8_t { Utf8, Utf16, Utf32 };

// "/capabilities/positionEncoding" of an initialize result: exactly "utf-8" or "utf-32" give
// those, anything else utf-16.
[[nodiscard]] PositionEncoding position_encoding_from_initialize(const json::Json& result);

class LspClient {
 public:
  // Starts `config`'s program in `root` (absolute) and initialises it. Errors: "invalid project
  // root for LSP: {}", "failed to spawn {}: {}", "no stdin to LSP server", "no stdout from LSP
  // server", the "initialize" request's error, or the write error of "initialized". Every wait
  // runs on `clock`, which must outlive the client.
  [[nodiscard]] static Result<std::unique_ptr<LspClient>, LspError>
  spawn(const LspServerConfig& config, const std::filesystem::path& root,
        const Clock& clock = Clock::real());

  LspClient(const LspClient&) = delete;
  LspClient& operator=(const LspClient&) = delete;
  // Stops the reader task and kills the server's process group.
  ~LspClient();

  // Sends a request and waits for its result. Errors: "LSP {}: language server stream closed",
  // "LSP {}: timed out", "LSP {}: response channel closed", "LSP {} error: {}" (the server's
  // error as compact JSON), "LSP {}: cancelled", or the write error.
  [[nodiscard]] Result<json::Json, LspError>
  send_request_inner(std::string_view method, const json::Json& params,
                     std::optional<CancellationToken> cancel = std::nullopt);

  [[nodiscard]] Result<void, LspError> send_notification(std::string_view method,
                                                         const json::Json& params);

  // Brings the server's view of `path` to `text`: "textDocument/didOpen" with version 1 the first
  // time, then "textDocument/didChange" with the whole text and the next version. The file's
  // stored diagnostics are cleared first.
  [[nodiscard]] Result<void, LspError> sync_document(const std::filesystem::path& path,
                                                     std::string_view language_id,
                                                     std::string_view text);

  // Stores `params` ({"uri", "diagnostics"}) as if the server had published them, as the answer
  // of a pull request is kept.
  void store_published(const json::Json& params);

  [[nodiscard]] std::vector<Diagnostic> diagnostics(const std::filesystem::path& path) const;
  [[nodiscard]] std::vector<Diagnostic> all_diagnostics() const;
  // Waits on the client's clock until the server has published diagnostics for `path`, at most
  // `timeout` and not after `cancel` fires; returns them (empty when none came).
  [[nodiscard]] std::vector<Diagnostic>
  wait_for_diagnostics(const std::filesystem::path& path, Duration timeout,
                       const CancellationToken& cancel = CancellationToken::never()) const;
  // Waits on the client's clock until the server has published diagnostics once since it started
  // (for any file, an empty list included), at most `timeout` and not after `cancel` fires; true
  // once it has.
  [[nodiscard]] bool
  wait_for_first_report(Duration timeout,
                        const CancellationToken& cancel = CancellationToken::never()) const;

  // True while the server offers pull diagnostics ("textDocument/diagnostic").
  [[nodiscard]] bool pull_diagnostics() const;
  [[nodiscard]] PositionEncoding position_encoding() const;
  [[nodiscard]] const std::string& root_uri() const;
  // The server's process group, which dies with the client.
  [[nodiscard]] int process_group() const { return process_group_; }

 private:
  struct Shared;
  LspClient(std::shared_ptr<Shared> shared, const Clock& clock, int process_group);
  void connect(UniqueFd output);

  std::shared_ptr<Shared> shared_;
  const Clock* clock_;
  const int process_group_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex encoding_mutex_;
  PositionEncoding position_encoding_ = PositionEncoding::Utf16;
  std::mutex documents_mutex_;
  std::map<std::filesystem::path, std::int64_t> documents_;
  std::mutex document_lock_;  // held across a whole document sync
  std::mutex reader_mutex_;
  std::optional<Task> reader_;
  std::mutex child_mutex_;
  std::unique_ptr<world::ChildProcess> child_;
};

}  // namespace vintrel::codeintel
