/*
 * Hands out language-server clients, one per server root, command and arguments, and starts a
 * server the first time a file needs it. A request goes from the file's extension to a
 * configuration and then to a root directory; together these form the key that the client, failure
 * and start-lock maps share. The client and failure maps are asked once before the key's start
 * lock is taken and again once it is held, so a waiter takes over the outcome of the start it
 * waited for. `ensure_document` builds on this and pushes the text, while the diagnostics calls
 * read from clients already stored and start nothing.
 */
#include "engine/capabilities/tools/codeintel/lsp_manager.h"

#include <system_error>

#include "engine/capabilities/codeintel/code_index.h"
#include "engine/capabilities/tools/program_path.h"
#include "engine/capabilities/world/local_fs.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {

namespace stdfs = std::filesystem;
using codeintel::Diagnostic;
using codeintel::LspClient;
using codeintel::LspServerConfig;

namespace {

// The entry itself is looked at, not what it links to, so a dangling symlink still counts as a
// marker. An error, such as a directory that may not be searched, counts as absent.
bool entry_exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type() != stdfs::file_type::not_found && !ec;
}

}  // namespace

// The one-at-a-time start of one key's server; a waiter gives up when its call is cancelled.
struct LspManager::StartLock {
  std::mutex mutex;
  std::condition_variable released;
  // Guarded by `mutex`, which is taken only briefly: the start runs with `held` set and the mutex
  // free, so waiters can sleep and a cancel callback can get in.
  bool held = false;

  // False when `cancel` fired first.
  bool acquire(const Clock& clock, const CancellationToken& cancel) {
    // Registered before the lock is taken: a token already cancelled runs the callback at once.
    const CancelRegistration wake = cancel.on_cancel([this] {
      // Without the mutex the notification could fall between a waiter's check of the predicate
      // and its sleep and be lost, and this wait has no deadline to end it.
      const std::lock_guard guard(mutex);
      released.notify_all();
    });
    // Declared after `wake`, so the mutex is already free when the registration is destroyed.
    std::unique_lock lock(mutex);
    clock.wait_until(lock, released, TimePoint::max(),
                     [&] { return !held || cancel.is_cancelled(); });
    // Tests the lock and not the token: a lock that came free is taken even if the token has fired
    // too, and `get_or_start_server` checks the token again before it spawns.
    if (held) return false;
    held = true;
    return true;
  }

  void release() {
    const std::lock_guard guard(mutex);
    held = false;
    released.notify_all();
  }
};

LspServerRegistry LspServerRegistry::with_defaults() {
  LspServerRegistry registry;
  registry.insert("rs", {.command = "rust-analyzer", .root_markers = {"Cargo.toml"}});
  // The ts, tsx and js entries share command and arguments, and the client key holds no extension,
  // so files of these kinds under one root share one server. Their markers differ: beside a lone
  // package.json a ts or js file stops, while a tsx file goes on up to a tsconfig.json.
  registry.insert("ts", {.command = "typescript-language-server",
                         .args = {"--stdio"},
                         .root_markers = {"tsconfig.json", "package.json"}});
  registry.insert("tsx", {.command = "typescript-language-server",
                          .args = {"--stdio"},
                          .root_markers = {"tsconfig.json"}});
  registry.insert("js", {.command = "typescript-language-server",
                         .args = {"--stdio"},
                         .root_markers = {"package.json"}});
  registry.insert("py", {.command = "pylsp", .root_markers = {"pyproject.toml", "setup.py"}});
  registry.insert("go", {.command = "gopls", .args = {"serve"}, .root_markers = {"go.mod"}});
  registry.insert("java", {.command = "jdtls", .root_markers = {"pom.xml", "build.gradle"}});
  return registry;
}

// Replaces an earlier entry for the same extension. Lookups use what `ext_of` returns, so a key
// with capitals or a leading dot would not be found.
void LspServerRegistry::insert(std::string extension, LspServerConfig config) {
  by_extension_.insert_or_assign(std::move(extension), std::move(config));
}

// The pointer leads into the map and survives later inserts, though inserting the same extension
// again changes what it points to. The manager's registry is const, so there it stays as it was.
const LspServerConfig* LspServerRegistry::get(std::string_view extension) const {
  const auto found = by_extension_.find(std::string(extension));
  return found == by_extension_.end() ? nullptr : &found->second;
}

std::string extension_to_language_id(std::string_view extension) {
  struct Entry {
    std::string_view extension;
    std::string_view id;
  };
  static constexpr Entry kIds[] = {
      {"c", "c"},
      {"h", "c"},
      {"rs", "rust"},
      {"ts", "typescript"},
      {"tsx", "typescriptreact"},
      {"js", "javascript"},
      {"mjs", "javascript"},
      {"cjs", "javascript"},
      {"jsx", "javascriptreact"},
      {"py", "python"},
      {"go", "go"},
      {"java", "java"},
      {"cc", "cpp"},
      {"hh", "cpp"},
      {"cpp", "cpp"},
      {"cxx", "cpp"},
      {"hpp", "cpp"},
      {"cs", "csharp"},
      {"rb", "ruby"},
      {"php", "php"},
  };
  // The match is exact and expects the lower case form from `ext_of`: `py` gives `python`, but
  // `PY` would come back as `PY`.
  for (const Entry& entry : kIds) {
    if (entry.extension == extension) return std::string(entry.id);
  }
  return std::string(extension);
}

// Mixes the same three fields that equality compares, so equal keys hash alike. Each step depends
// on the seed so far, which makes the order of the arguments count.
std::size_t ClientKeyHash::operator()(const ClientKey& key) const {
  std::size_t seed = stdfs::hash_value(key.root);
  const auto mix = [&seed](std::string_view text) {
    seed ^= std::hash<std::string_view>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  mix(key.command);
  for (const std::string& arg : key.args) mix(arg);
  return seed;
}

LspManager::LspManager(LspServerRegistry registry, std::chrono::milliseconds delay,
                       std::chrono::milliseconds first_report_limit, const Clock& clock)
    : registry_(std::move(registry)), delay_(delay), first_report_limit_(first_report_limit),
      clock_(&clock) {}

LspManager::~LspManager() = default;

std::optional<std::string> LspManager::ext_of(const stdfs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // `View.test.TSX` gives `tsx`, while `Makefile` and `.bashrc` give nothing. `notes.` passes and
  // gives an empty extension, for which the default registry has no server.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!utf8::is_valid(extension)) return std::nullopt;
  for (char& c : extension) {
    // Bytes of multi-byte UTF-8 characters lie outside this range, so they stay as they are
    // whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

stdfs::path LspManager::server_root(const stdfs::path& workspace_root, const stdfs::path& file,
                                    const std::vector<std::string>& markers) {
  // Both paths go through the same function, so that the containment test and `dir == workspace`
  // below compare like with like.
  const stdfs::path workspace = codeintel::canonical_or_self(workspace_root);
  const stdfs::path path =
      codeintel::canonical_or_self(file.is_absolute() ? file : workspace / file);
  stdfs::path dir = path.has_parent_path() ? path.parent_path() : workspace;
  if (markers.empty() || !world::is_within(dir, workspace)) return workspace;
  // The nearest directory wins over the order of the markers: with package.json in /w/a/b and
  // tsconfig.json in /w/a, the file /w/a/b/x.ts gets /w/a/b.
  for (;;) {
    for (const std::string& marker : markers) {
      if (entry_exists(dir / marker)) return dir;
    }
    // Tested after the markers, so the workspace directory is searched too but nothing above it.
    // The parent tests end the walk at a filesystem root, whose parent is itself.
    if (dir == workspace || !dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return workspace;
}

ClientKey LspManager::client_key(stdfs::path root, const LspServerConfig& config) {
  return {.root = std::move(root), .command = config.command, .args = config.args};
}

// Returns a shared pointer, so the client can be used after the mutex is released.
std::shared_ptr<LspClient> LspManager::running(const ClientKey& key) const {
  const std::lock_guard lock(clients_mutex_);
  const auto found = clients_.find(key);
  return found == clients_.end() ? nullptr : found->second;
}

// An expired entry is ignored rather than erased; the next failure overwrites it. One left over
// from before a successful start does no harm, because callers ask `running` first.
std::optional<std::string> LspManager::remembered_failure(const ClientKey& key) const {
  const std::lock_guard lock(failures_mutex_);
  const auto found = failures_.find(key);
  if (found == failures_.end() || clock_->now() >= found->second.until) return std::nullopt;
  return found->second.text;
}

std::string LspManager::remember(const ClientKey& key, std::string text) {
  const std::lock_guard lock(failures_mutex_);
  failures_.insert_or_assign(key, Failure{.text = text, .until = clock_->now() + kFailureMemo});
  return text;
}

LspManager::ClientResult LspManager::get_or_start_server(const stdfs::path& workspace_root,
                                                         const stdfs::path& file,
                                                         const CancellationToken& cancel) {
  const std::optional<std::string> extension = ext_of(file);
  if (!extension) return Err(std::string("file has no supported extension"));
  const LspServerConfig* config = registry_.get(*extension);
  if (config == nullptr) {
    return Err("no language server configured for ." + *extension);
  }
  const ClientKey key =
      client_key(server_root(workspace_root, file, config->root_markers), *config);
  // Neither of these two lookups waits on the start lock, so a running server or a fresh failure
  // is answered at once.
  if (auto client = running(key)) return client;
  if (auto failure = remembered_failure(key)) return Err(std::move(*failure));

  std::shared_ptr<StartLock> start_lock;
  {
    const std::lock_guard lock(start_locks_mutex_);
    // The entry stays in the map, so all calls for one key meet at the same lock. The map's mutex
    // is dropped before the wait, which lets other keys start meanwhile.
    auto& slot = start_locks_[key];
    if (!slot) slot = std::make_shared<StartLock>();
    start_lock = slot;
  }
  if (!start_lock->acquire(*clock_, cancel)) {
    return Err(std::string("language server startup cancelled"));
  }
  // Runs on each return below, after the client or the failure has been stored, so the next waiter
  // finds that outcome instead of starting the server again.
  struct Release {
    StartLock& lock;
    ~Release() { lock.release(); }
  } const release{*start_lock};

  // Another call may have finished the start while this one waited.
  if (auto client = running(key)) return client;
  if (auto failure = remembered_failure(key)) return Err(std::move(*failure));
  // The last point where a cancel stops the start: `spawn` gets no token, and a client it returns
  // is stored for later calls even if this one was cancelled. Cancellation is not remembered as a
  // failure.
  if (cancel.is_cancelled()) return Err(std::string("language server startup cancelled"));

  // This miss is remembered too, so a server installed right afterwards is picked up only once the
  // five minutes of `kFailureMemo` are over.
  if (!find_on_path(config->command)) {
    return Err(
        remember(key, "language server '" + config->command + "' is not installed or not on PATH"));
  }
  auto started = LspClient::spawn(*config, key.root, *clock_);
  if (!started) {
    // The handshake's own wait is the start's time limit.
    if (started.error().message == "LSP initialize: timed out") {
      return Err(remember(key, "language server '" + config->command +
                                   "' did not initialize within " +
                                   std::to_string(kServerStartLimit.count()) + "s"));
    }
    return Err(remember(key, std::move(started).error().message));
  }
  std::shared_ptr<LspClient> client = std::move(*started);
  {
    const std::lock_guard lock(clients_mutex_);
    clients_.insert_or_assign(key, client);
  }
  return client;
}

LspManager::ClientResult LspManager::ensure_document(const stdfs::path& workspace_root,
                                                     const stdfs::path& file, std::string_view text,
                                                     const CancellationToken& cancel) {
  auto client = get_or_start_server(workspace_root, file, cancel);
  if (!client) return client;
  const std::optional<std::string> extension = ext_of(file);
  if (!extension) return Err(std::string("file has no supported extension"));
  if (cancel.is_cancelled()) return Err(std::string("LSP document sync cancelled"));
  // A failed sync is returned but not remembered; the client stays stored and the next call tries
  // it again.
  if (auto synced = (*client)->sync_document(file, extension_to_language_id(*extension), text);
      !synced) {
    return Err(std::move(synced).error().message);
  }
  // The text has already been handed over here, so a cancel only withholds the client from the
  // caller.
  if (cancel.is_cancelled()) return Err(std::string("LSP document sync cancelled"));
  return client;
}

// Copies the pointers so that the callers query the clients with `clients_mutex_` free and do not
// hold up lookups or starts.
std::vector<std::shared_ptr<LspClient>> LspManager::client_handles() const {
  const std::lock_guard lock(clients_mutex_);
  std::vector<std::shared_ptr<LspClient>> handles;
  handles.reserve(clients_.size());
  for (const auto& [key, client] : clients_) handles.push_back(client);
  return handles;
}

std::vector<Diagnostic> LspManager::diagnostics(const stdfs::path& file) const {
  // The clients come in the order of an unordered map, so if several hold a list for the file,
  // which one is returned is not fixed.
  for (const auto& client : client_handles()) {
    if (auto found = client->diagnostics(file); !found.empty()) return found;
  }
  return {};
}

bool LspManager::has_clients() const {
  const std::lock_guard lock(clients_mutex_);
  return !clients_.empty();
}

std::vector<Diagnostic> LspManager::all_diagnostics() const {
  std::vector<Diagnostic> all;
  for (const auto& client : client_handles()) {
    std::vector<Diagnostic> found = client->all_diagnostics();
    all.insert(all.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  }
  return all;
}

}  // namespace vintrel::tools
