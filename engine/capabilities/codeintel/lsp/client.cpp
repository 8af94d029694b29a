/*
 * Starts a language server as a child process and turns its two pipes into blocking calls. A
 * request parks an answer slot under its id, writes the message and sleeps on the slot, while the
 * reader task parses the server's output and wakes the slot with the matching id. The same task
 * replies to the server's requests and files its diagnostics. Callers and reader meet in `Shared`,
 * which both hold by shared_ptr. The reader must run before "initialize" is sent, since even that
 * answer comes through it.
 */
#include "engine/capabilities/codeintel/lsp/client.h"

#include <limits>
#include <random>
#include <unordered_map>
#include <utility>
#include <variant>

#include "engine/capabilities/codeintel/lsp/framing.h"
#include "engine/capabilities/codeintel/lsp/server_requests.h"
#include "engine/capabilities/codeintel/lsp/uri.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/oneshot.h"
#include "engine/toolkit/text.h"

namespace vintrel::codeintel {
namespace {

using json::Json;

// `fill_text` puts its list into the braces in order: {"clangd", "not found"} in kSpawnFailed
// gives "failed to spawn clangd: not found".
constexpr std::string_view kInvalidRoot = "invalid project root for LSP: {}";
constexpr std::string_view kSpawnFailed = "failed to spawn {}: {}";
constexpr std::string_view kNoStdin = "no stdin to LSP server";
constexpr std::string_view kNoStdout = "no stdout from LSP server";
constexpr std::string_view kMethodStreamClosed = "LSP {}: language server stream closed";
constexpr std::string_view kTimedOut = "LSP {}: timed out";
constexpr std::string_view kChannelClosed = "LSP {}: response channel closed";
constexpr std::string_view kServerError = "LSP {} error: {}";
constexpr std::string_view kCancelled = "LSP {}: cancelled";
constexpr std::string_view kVersionOverflow = "LSP document version overflow";
constexpr std::string_view kStreamClosedMessage = "language server stream closed";

// What the reader delivers into a request's answer slot.
struct Outcome {
  // True for an error answer and for a closed stream; `value` then holds the error object instead
  // of the result.
  bool failed = false;
  Json value;
};

// "applyEdit" false tells the server that this client does not take workspace edits. All three
// position encodings are offered, so whichever the server picks has a `PositionEncoding` value.
Json initialize_params(std::string_view root_uri) {
  return {
      {"processId", nullptr},
      {"rootUri", root_uri},
      {"capabilities",
       {{"general", {{"positionEncodings", {"utf-8", "utf-16", "utf-32"}}}},
        {"workspace", {{"configuration", true}, {"workspaceFolders", true}, {"applyEdit", false}}},
        {"textDocument",
         {{"publishDiagnostics", {{"relatedInformation", true}}},
          {"synchronization", {{"didOpen", true}, {"didChange", true}}},
          {"definition", {{"dynamicRegistration", true}}},
          {"references", {{"dynamicRegistration", true}}},
          {"hover", {{"dynamicRegistration", true}}},
          {"diagnostic", {{"dynamicRegistration", true}}}}}}},
      {"clientInfo", {{"name", "vintrel-capabilities"}, {"version", "5.2.3"}}},
  };
}

// A fair coin per wake-up, for a request whose answer and cancellation are both ready.
bool coin_says_cancel() {
  // One generator per thread, so concurrent requests need no lock here.
  thread_local std::minstd_rand coin(std::random_device{}());
  return (coin() & 1U) != 0;
}

}  // namespace

// What the client shares with its reader task.
struct LspClient::Shared {
  // The writer keeps the address of `wake`, so `wake` must stay declared before it: members are
  // built in that order and destroyed in reverse.
  Shared(std::string root_uri_value, UniqueFd input)
      : root_uri(std::move(root_uri_value)), writer(std::move(input), &wake) {}

  const std::string root_uri;
  WakeSignal wake;  // fired when the client goes: ends blocked reads and writes
  LspWriter writer;
  std::mutex pending_mutex;
  // Request id to the slot its caller sleeps on. An entry is made before the request is written
  // and goes when the answer arrives, the caller gives up or the stream ends.
  std::unordered_map<std::uint64_t, OneShotSender<Outcome>> pending;
  // Set once by the reader and never cleared.
  std::atomic<bool> closed{false};
  DiagnosticsStore diagnostics;
  // Atomic because the handshake sets it while the reader is already running and passing it to
  // `reply_to_server_request`.
  std::atomic<bool> pull_diagnostics{false};

  // Erasing an id that is already gone does nothing, so callers need not know whether the reader
  // took the entry first.
  void forget(std::uint64_t id) {
    std::lock_guard guard(pending_mutex);
    pending.erase(id);
  }
};

// UTF-16 is the protocol's default, so every missing or mistyped step on the way falls back to it.
// The match is case-sensitive: "utf-8" gives Utf8, "UTF-8" gives Utf16.
PositionEncoding position_encoding_from_initialize(const Json& result) {
  if (!result.is_object()) return PositionEncoding::Utf16;
  const auto capabilities = result.find("capabilities");
  if (capabilities == result.end() || !capabilities->is_object()) return PositionEncoding::Utf16;
  const auto encoding = capabilities->find("positionEncoding");
  if (encoding == capabilities->end() || !encoding->is_string()) return PositionEncoding::Utf16;
  const auto& name = encoding->get_ref<const std::string&>();
  if (name == "utf-8") return PositionEncoding::Utf8;
  if (name == "utf-32") return PositionEncoding::Utf32;
  return PositionEncoding::Utf16;
}

Result<std::unique_ptr<LspClient>, LspError> LspClient::spawn(const LspServerConfig& config,
                                                              const std::filesystem::path& root,
                                                              const Clock& clock) {
  // Converted before anything is started, so a bad root leaves no process to clean up.
  auto root_uri = path_to_uri(root);
  if (!root_uri) return Err(LspError{text::fill_text(kInvalidRoot, {root.string()})});

  world::Command command(config.command);
  command.args(config.args)
      .current_dir(root)
      .stdin_from(world::Stdio::Pipe)
      .stdout_to(world::Stdio::Pipe)
      .stderr_to(world::Stdio::Null);
  // Its own process group, killed whole when the client goes: servers start helpers of their
  // own (tsserver under typescript-language-server), which must not outlive it.
  auto started = world::ChildProcess::spawn(command, world::OnDrop::KillGroup);
  if (!started) {
    return Err(LspError{text::fill_text(kSpawnFailed, {config.command, started.error()})});
  }
  // Declared before the client, so that a failed start drops the client (stopping the reader)
  // before the child's group is killed.
  auto child = std::make_unique<world::ChildProcess>(std::move(*started));
  UniqueFd input = child->take_stdin();
  if (!input) return Err(LspError{std::string(kNoStdin)});
  UniqueFd output = child->take_stdout();
  if (!output) return Err(LspError{std::string(kNoStdout)});

  auto shared = std::make_shared<Shared>(std::move(*root_uri), std::move(input));
  // Plain `new`, because the constructor is private and make_unique cannot reach it.
  std::unique_ptr<LspClient> client(new LspClient(std::move(shared), clock, child->pgid()));
  // Must come before the request below: with no reader, nothing would deliver its answer and it
  // would run into the timeout.
  client->connect(std::move(output));

  VINTREL_TRY(Json result,
              client->send_request_inner("initialize", initialize_params(client->root_uri())));
  {
    std::lock_guard guard(client->encoding_mutex_);
    client->position_encoding_ = position_encoding_from_initialize(result);
  }
  if (result.is_object()) {
    const auto capabilities = result.find("capabilities");
    if (capabilities != result.end() && capabilities->is_object()) {
      const auto provider = capabilities->find("diagnosticProvider");
      // Anything but null or false counts as an offer: true and an options object both switch
      // pulling on.
      if (provider != capabilities->end() && !provider->is_null() && *provider != Json(false)) {
        client->shared_->pull_diagnostics.store(true);
      }
    }
  }
  // The protocol wants this only after a successful "initialize" answer. The caller gets the
  // client afterwards, so none of its own messages can come earlier.
  VINTREL_TRY_VOID(client->send_notification("initialized", Json::object()));
  {
    // Ownership of the child passes to the client only once the handshake is complete; on the
    // early returns above the local handle still holds it.
    std::lock_guard guard(client->child_mutex_);
    client->child_ = std::move(child);
  }
  return client;
}

LspClient::LspClient(std::shared_ptr<Shared> shared, const Clock& clock, int process_group)
    : shared_(std::move(shared)), clock_(&clock), process_group_(process_group) {}

LspClient::~LspClient() {
  // The reader ignores its cancellation token, so apart from the stream's end this signal is what
  // gets it out of a blocked read. It has to fire before `stop`.
  shared_->wake.fire();
  std::optional<Task> reader;
  {
    std::lock_guard guard(reader_mutex_);
    // Moved out under the lock and stopped outside it, so the mutex is not held while the task
    // ends.
    reader = std::move(reader_);
  }
  if (reader) reader->stop();
  std::unique_ptr<world::ChildProcess> child;
  {
    std::lock_guard guard(child_mutex_);
    // Null when `spawn` failed before handing the child over; the reset below then does nothing.
    child = std::move(child_);
  }
  // Dropping the handle kills the server's process group and reaps the server.
  child.reset();
}

// The task holds its own reference to `Shared`, so that state stays alive for as long as the task
// uses it. Wrapping the descriptor in a shared_ptr keeps the lambda copyable.
void LspClient::connect(UniqueFd output) {
  auto reader = Task::spawn(
      "lsp-reader", [shared = shared_, output = std::make_shared<UniqueFd>(std::move(output))](
                        const CancellationToken&) mutable {
        LspReader stream(std::move(*output), &shared->wake);
        for (;;) {
          auto message = stream.read_message();
          if (!message) break;
          // An empty result is not the end of the stream; the loop just reads on.
          if (!*message) continue;
          const Json& value = ***message;
          std::visit(
              [&](auto&& incoming) {
                using T = std::decay_t<decltype(incoming)>;
                if constexpr (std::is_same_v<T, ResponseMessage>) {
                  // Lookup, delivery and erase share one lock, so a caller's `forget` cannot
                  // remove the slot halfway through.
                  std::lock_guard guard(shared->pending_mutex);
                  const auto slot = shared->pending.find(incoming.id);
                  // The caller timed out or cancelled and took its slot away. This leaves the
                  // visitor only, not the read loop.
                  if (slot == shared->pending.end()) return;
                  // A requester that stopped waiting gets nothing; the outcome is dropped.
                  (void)std::move(slot->second)
                      .send(Outcome{incoming.failed, std::move(*incoming.value)});
                  shared->pending.erase(slot);
                } else if constexpr (std::is_same_v<T, ServerRequestMessage>) {
                  const Json reply = reply_to_server_request(*incoming.message, shared->root_uri,
                                                             shared->pull_diagnostics);
                  (void)shared->writer.write_message(reply);
                } else if constexpr (std::is_same_v<T, DiagnosticsMessage>) {
                  handle_publish(*incoming.params, shared->diagnostics);
                }
              },
              classify_message(value));
        }
        // The stream ended: no answer can come any more. Requests already waiting fail now;
        // later ones fail before they are written, because they check the flag under the same
        // lock under which the table is emptied here.
        shared->closed.store(true);
        // Swapped out so that the mutex is free before any caller is woken: a woken caller takes
        // it again in `forget`.
        std::unordered_map<std::uint64_t, OneShotSender<Outcome>> waiting;
        {
          std::lock_guard guard(shared->pending_mutex);
          waiting.swap(shared->pending);
        }
        // These callers see a server error, such as LSP initialize error: {"message":"language
        // server stream closed"}. Requests made later get kMethodStreamClosed instead.
        for (auto& [id, slot] : waiting) {
          (void)std::move(slot).send(
              Outcome{true, Json{{"message", std::string(kStreamClosedMessage)}}});
        }
      });
  std::lock_guard guard(reader_mutex_);
  reader_.emplace(std::move(reader));
}

// Registers a slot, writes the request, then sleeps until answer, timeout or cancellation. The
// reader removes the entry when it delivers; the other ways out after registration call `forget`,
// so no slot is left behind.
Result<Json, LspError> LspClient::send_request_inner(std::string_view method, const Json& params,
                                                     std::optional<CancellationToken> cancel) {
  // Atomic, so requests from several threads get different ids and never share a slot.
  const std::uint64_t id = next_id_.fetch_add(1);
  auto [slot, answer] = OneShot<Outcome>::open();
  {
    std::lock_guard guard(shared_->pending_mutex);
    if (shared_->closed.load())
      return Err(LspError{text::fill_text(kMethodStreamClosed, {method})});
    // Registered before the write, because the answer can arrive before `write_message` has
    // returned.
    shared_->pending.insert_or_assign(id, std::move(slot));
  }
  const Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  if (auto sent = shared_->writer.write_message(request); !sent) {
    shared_->forget(id);
    return Err(std::move(sent).error());
  }

  const CancellationToken token = cancel.value_or(CancellationToken::never());
  auto received = answer.receive_for(*clock_, LSP_REQUEST_TIMEOUT, token);
  // Answer and cancellation ready at the same wake-up: neither has priority.
  const bool cancelled =
      token.is_cancelled() &&
      (!received || received.error() == RecvError::Cancelled || coin_says_cancel());
  // With a cancelled token, any failed wait counts as cancelled, even a timeout; only an answer
  // already in hand is put to the coin.
  if (cancelled) {
    shared_->forget(id);
    // A notification, so it has no id of its own; the one in "params" names the request to give
    // up. Its write result is ignored and its time is bounded, so a server that has stopped
    // reading cannot hold the caller for long.
    const Json notice = {
        {"jsonrpc", "2.0"}, {"method", "$/cancelRequest"}, {"params", {{"id", id}}}};
    (void)shared_->writer.write_message_until(notice, *clock_,
                                              clock_->now() + CANCEL_NOTIFY_TIMEOUT);
    return Err(LspError{text::fill_text(kCancelled, {method})});
  }
  if (received) {
    if (!received->failed) return std::move(received->value);
    shared_->forget(id);
    return Err(LspError{text::fill_text(kServerError, {method, json::dump(received->value)})});
  }
  // No "$/cancelRequest" is sent on this path; an answer that still comes finds no slot and is
  // dropped.
  shared_->forget(id);
  if (received.error() == RecvError::TimedOut) {
    return Err(LspError{text::fill_text(kTimedOut, {method})});
  }
  return Err(LspError{text::fill_text(kChannelClosed, {method})});
}

// Without an id there is no answer and no slot: success means the message was written, not that
// the server acted on it.
Result<void, LspError> LspClient::send_notification(std::string_view method, const Json& params) {
  return shared_->writer.write_message(
      Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

// Old diagnostics are cleared before the text is sent, since the server may publish for the new
// text right after the write and a later clear would lose that.
Result<void, LspError> LspClient::sync_document(const std::filesystem::path& path,
                                                std::string_view language_id,
                                                std::string_view text) {
  // Held to the end, so two syncs cannot pick the same version or send their versions out of
  // order. `documents_mutex_` guards just the map and is free during the write.
  const std::lock_guard document_guard(document_lock_);
  VINTREL_TRY(std::string uri, path_to_uri(path));
  // Diagnostics published for an earlier text never survive a new one.
  shared_->diagnostics.remove(path);
  std::optional<std::int64_t> previous;
  {
    std::lock_guard guard(documents_mutex_);
    if (const auto found = documents_.find(path); found != documents_.end()) {
      previous = found->second;
    }
  }
  std::int64_t version = 1;
  if (previous) {
    // Checked before the addition, because signed overflow is undefined.
    if (*previous == std::numeric_limits<std::int64_t>::max()) {
      return Err(LspError{std::string(kVersionOverflow)});
    }
    version = *previous + 1;
    // A change without a "range" replaces the whole document.
    VINTREL_TRY_VOID(send_notification("textDocument/didChange",
                                       Json{{"textDocument", {{"uri", uri}, {"version", version}}},
                                            {"contentChanges", Json::array({{{"text", text}}})}}));
  } else {
    VINTREL_TRY_VOID(send_notification(
        "textDocument/didOpen",
        Json{{"textDocument",
              {{"uri", uri}, {"languageId", language_id}, {"version", version}, {"text", text}}}}));
  }
  std::lock_guard guard(documents_mutex_);
  // Recorded only after a successful write. A failed didOpen is tried again as didOpen; a failed
  // change from version 1 leaves 1 stored, so the next sync sends 2 again.
  documents_.insert_or_assign(path, version);
  return {};
}

std::vector<Diagnostic> LspClient::diagnostics(const std::filesystem::path& path) const {
  return shared_->diagnostics.get(path);
}

std::vector<Diagnostic> LspClient::all_diagnostics() const {
  return shared_->diagnostics.all();
}

std::vector<Diagnostic> LspClient::wait_for_diagnostics(const std::filesystem::path& path,
                                                        Duration timeout,
                                                        const CancellationToken& cancel) const {
  // The timeout becomes a fixed deadline, so wake-ups for other files do not extend the wait.
  return shared_->diagnostics.wait_for(path, *clock_, clock_->now() + timeout, cancel);
}

bool LspClient::wait_for_first_report(Duration timeout, const CancellationToken& cancel) const {
  return shared_->diagnostics.wait_for_report(*clock_, clock_->now() + timeout, cancel);
}

// Takes the reader's own path into the store, so it wakes waiters and can count as the server's
// first report.
void LspClient::store_published(const json::Json& params) {
  handle_publish(params, shared_->diagnostics);
}

bool LspClient::pull_diagnostics() const {
  return shared_->pull_diagnostics.load();
}

PositionEncoding LspClient::position_encoding() const {
  std::lock_guard guard(encoding_mutex_);
  return position_encoding_;
}

// The string is const and lives in `Shared`, so the reference stays valid as long as the client
// does.
const std::string& LspClient::root_uri() const {
  return shared_->root_uri;
}

}  // namespace vintrel::codeintel
