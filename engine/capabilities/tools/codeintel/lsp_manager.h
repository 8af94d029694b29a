// `LspManager`: the language servers of one agent, and `LspServerRegistry`, which says which server
// serves a file by its extension.
//
// The manager finds a file's server configuration, the server's root (the nearest directory at or
// above the file, inside the workspace, holding one of the configuration's root markers), and keeps
// at most one running client per root, command and arguments, reused for every later file. A start
// that failed is remembered with its text for `kFailureMemo` on the manager's clock: calls for that
// key fail at once with the same text until then, and the next call after it tries again.
// Concurrent calls for one key start its server once; calls for different keys start in parallel.
//
// clang-format off
//   auto manager = std::make_shared<LspManager>(LspServerRegistry::with_defaults(), 350ms, 10s);
//   auto client = manager->ensure_document(workspace, "/w/src/app.py", text, cancel);
//   if (!client) return lsp_unavailable(client.error());  // "language server 'pylsp' is not ..."
//   std::vector<codeintel::Diagnostic> found = manager->diagnostics("/w/src/app.py");
// clang-format on
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/capabilities/codeintel/lsp/client.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace vintrel::tools {

// How long a failed start is remembered before the key is tried again.
inline constexpr std::chrono::minutes kFailureMemo{5};
// The longest a server start may take.
inline constexpr std::chrono::seconds kServerStartLimit{30};

class LspServerRegistry {
 public:
  // rs, ts, tsx, js, py, go and java, each with its usual server.
  [[nodiscard]] static LspServerRegistry with_defaults();

  void insert(std::string extension, codeintel::LspServerConfig config);
  // The configuration stored under exactly `extension` (lower case, no dot).
  [[nodiscard]] const codeintel::LspServerConfig* get(std::string_view extension) const;

 private:
  std::unordered_map<std::string, codeintel::LspServerConfig> by_extension_;
};

// The language id a document of `extension` is opened with; an unknown extension is its own id.
[[nodiscard]] std::string extension_to_language_id(std::string_view extension);

// The identity of one running server.
struct ClientKey {
  std::filesystem::path root;
  std::string command;
  std::vector<std::string> args;

  friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

struct ClientKeyHash {
  std::size_t operator()(const ClientKey& key) const;
};

class LspManager {
 public:
  using ClientResult = Result<std::shared_ptr<codeintel::LspClient>, std::string>;

  // `delay`: how long a query waits for a server's report on its file; `first_report_limit`: how
  // long it waits at most for the first report of a server that has not reported yet. `clock`
  // (which must outlive the manager) runs the failure memo and the servers' waits.
  LspManager(LspServerRegistry registry, std::chrono::milliseconds delay,
             std::chrono::milliseconds first_report_limit, const Clock& clock = Clock::real());

  LspManager(const LspManager&) = delete;
  LspManager& operator=(const LspManager&) = delete;
  ~LspManager();

  // The text after the last dot of the file name, ASCII letters lowered; none for a name without
  // a dot, one whose only dot leads, or an extension that is not UTF-8.
  [[nodiscard]] static std::optional<std::string> ext_of(const std::filesystem::path& path);
  // The nearest directory from the file's up to the workspace directory holding one of `markers`
  // (any kind of entry); the workspace directory when none does or the file lies outside it.
  [[nodiscard]] static std::filesystem::path
  server_root(const std::filesystem::path& workspace_root, const std::filesystem::path& file,
              const std::vector<std::string>& markers);
  [[nodiscard]] static ClientKey client_key(std::filesystem::path root,
                                            const codeintel::LspServerConfig& config);

  // The running client serving `file`, starting it when this is the first call for its key.
  [[nodiscard]] ClientResult get_or_start_server(const std::filesystem::path& workspace_root,
                                                 const std::filesystem::path& file,
                                                 const CancellationToken& cancel);
  // The client serving `file`, after it has been given `text` as the file's whole content (which
  // clears the file's stored diagnostics).
  [[nodiscard]] ClientResult ensure_document(const std::filesystem::path& workspace_root,
                                             const std::filesystem::path& file,
                                             std::string_view text,
                                             const CancellationToken& cancel);

  // The first non-empty list any client holds for exactly `file`.
  [[nodiscard]] std::vector<codeintel::Diagnostic>
  diagnostics(const std::filesystem::path& file) const;
  [[nodiscard]] bool has_clients() const;
  // Every stored diagnostic of every client, in no particular order.
  [[nodiscard]] std::vector<codeintel::Diagnostic> all_diagnostics() const;

  [[nodiscard]] std::chrono::milliseconds delay() const { return delay_; }
  [[nodiscard]] std::chrono::milliseconds first_report_limit() const { return first_report_limit_; }
  [[nodiscard]] const Clock& clock() const { return *clock_; }

 private:
  struct StartLock;
  struct Failure {
    std::string text;
    TimePoint until;
  };

  [[nodiscard]] std::shared_ptr<codeintel::LspClient> running(const ClientKey& key) const;
  [[nodiscard]] std::optional<std::string> remembered_failure(const ClientKey& key) const;
  [[nodiscard]] std::string remember(const ClientKey& key, std::string text);
  [[nodiscard]] std::vector<std::shared_ptr<codeintel::LspClient>> client_handles() const;

  const LspServerRegistry registry_;
  const std::chrono::milliseconds delay_;
  const std::chrono::milliseconds first_report_limit_;
  const Clock* clock_;
  // No two of these three locks are ever held at once.
  mutable std::mutex clients_mutex_;
  std::unordered_map<ClientKey, std::shared_ptr<codeintel::LspClient>, ClientKeyHash> clients_;
  std::mutex start_locks_mutex_;
  std::unordered_map<ClientKey, std::shared_ptr<StartLock>, ClientKeyHash> start_locks_;
  mutable std::mutex failures_mutex_;
  std::unordered_map<ClientKey, Failure, ClientKeyHash> failures_;
};

}  // namespace vintrel::tools
