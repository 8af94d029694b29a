/*
 * Runs an MCP server as a child process and exchanges JSON-RPC messages with it over its standard
 * input and output. A request goes out through the shared `Writer`; a reader thread per process
 * decodes the output, answers the server's own requests and queues the rest for the one request
 * that waits. When the connection is lost, the server is restarted and the request repeated once,
 * unless it was a tool call that may have reached the server, in which case the restart runs in
 * the background. `generation` counts finished handshakes, so that two parties seeing the same
 * loss do not both restart.
 */
#include "engine/capabilities/mcp/stdio_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "engine/capabilities/mcp/stdio_framing.h"
#include "engine/capabilities/secret_env.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/deadline.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/unique_fd.h"

namespace vintrel::mcp {
namespace {

using json::Json;

constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::int32_t kMethodNotFound = -32601;
// Put in front of the error of a tool call that failed after its write began, when nobody can tell
// whether the tool ran.
constexpr std::string_view kUnknownResult =
    "MCP tool execution result is unknown; request was not replayed to avoid duplicate side "
    "effects, and stdio recovery continues in the background";

// The ConnectionClosed kind matters more than the text: it makes `request_with_recovery` restart
// the server.
McpError closed(std::string text) {
  return McpError(std::move(text), McpError::Kind::ConnectionClosed);
}

// A timeout counts as a lost connection too, so a server that is merely slow is restarted once a
// request exceeds its limit.
bool is_reconnectable_stdio_error(const McpError& error) {
  return error.kind == McpError::Kind::ConnectionClosed || error.kind == McpError::Kind::TimedOut ||
         error.kind == McpError::Kind::Io;
}

// The I/O failures after which a restart may mend the connection.
McpError io_error(int code) {
  // EPIPE, for example, becomes Io and leads to a restart, while EBADF becomes Other and goes
  // straight back to the caller.
  const bool lost = code == ECONNRESET || code == ECONNABORTED || code == ENOTCONN ||
                    code == EPIPE || code == ETIMEDOUT;
  return McpError(std::generic_category().message(code),
                  lost ? McpError::Kind::Io : McpError::Kind::Other);
}

// How long a write waits for a full pipe before it tries again (and looks at its deadline).
constexpr std::chrono::milliseconds kFullPipeRetry{20};

// Why a write to the server's input ended early.
struct WriteStop {
  int error = 0;  // errno of the failed write; 0 when the deadline passed
};

// Writes the whole of `bytes` to a non-blocking pipe whose reader may be gone or may stop reading.
// The EPIPE is the answer; the SIGPIPE that comes with it is blocked on this thread for the write
// and taken off it before it is unblocked. A full pipe is waited for on `clock`, until `deadline`.
Result<void, WriteStop> write_to_pipe(int fd, std::string_view bytes, const Clock& clock,
                                      std::optional<TimePoint> deadline) {
  // `before` keeps the caller's mask, so a thread that had SIGPIPE blocked already still has it
  // blocked afterwards.
  sigset_t pipe_signal;
  sigset_t before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  Result<void, WriteStop> outcome;
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote > 0) {
      // A pipe may take only part of a long line; the loop goes on with what is left.
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    // The deadline is looked at only when the pipe is full, so a line that fits is written even if
    // the deadline has just passed.
    if (wrote < 0 && errno == EAGAIN) {
      const TimePoint now = clock.now();
      if (deadline && now >= *deadline) {
        outcome = Err(WriteStop{0});
        break;
      }
      TimePoint retry = now + kFullPipeRetry;
      // The last wait is cut to the deadline: with 7 ms left it sleeps 7 ms, not 20.
      if (deadline) retry = std::min(retry, *deadline);
      (void)clock.sleep_until(retry, CancellationToken::never());
      continue;
    }
    // A write that returns 0 sets no errno, so EIO stands in; a 0 here would be read as a passed
    // deadline.
    outcome = Err(WriteStop{wrote < 0 ? errno : EIO});
    break;
  }
  if (!outcome && outcome.error().error == EPIPE) {
    // The zero timeout makes `sigtimedwait` a poll: it takes a pending SIGPIPE or returns -1 at
    // once. This has to come before the old mask is restored, or the signal would be delivered
    // and, by default, end the process.
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return outcome;
}

// What the reader thread hands to the request that waits.
struct Incoming {
  enum class Kind {
    Reply,    // a response to some request of ours
    Failure,  // a message that could not be read; `id` when it named one
    Fatal,    // the output cannot be read on; the connection must go
    Ended,    // the output ended or failed
  };
  // `classify` relies on this default: a good response is queued without its kind being set.
  Kind kind = Kind::Reply;
  JsonRpcResponse reply;
  // Empty when the failure cannot be tied to a request; it then ends whichever request is waiting.
  std::optional<std::uint64_t> id;
  McpError error;
};

// The child's standard input, shared by the requests and the reader's answers to the server.
struct Writer {
  // Held for a whole line, so a request and the reader's answer to a ping cannot mix their bytes
  // in the pipe.
  std::mutex mutex;
  UniqueFd fd;  // non-blocking, so a server that stops reading cannot hold a write forever

  // `timed_out` is the error text once `deadline` passes with the line not yet written.
  Result<void, McpError> write_line(std::string line, std::string_view missing, const Clock& clock,
                                    std::optional<TimePoint> deadline = std::nullopt,
                                    std::string_view timed_out = "") {
    line += '\n';
    std::lock_guard guard(mutex);
    // The descriptor is empty once `~Live` has closed it; the reader may still hold this `Writer`
    // then.
    if (!fd) return Err(closed(std::string(missing)));
    auto written = write_to_pipe(fd.get(), line, clock, deadline);
    if (written) return {};
    // Part of the line may be in the pipe by now, which would garble the next one. TimedOut is a
    // reconnectable kind, so the request path replaces the connection.
    if (written.error().error == 0) {
      return Err(McpError(std::string(timed_out), McpError::Kind::TimedOut));
    }
    return Err(io_error(written.error().error));
  }
};

// Expects both "id" and "method", which `classify` checks first. The id is sent back as it came,
// whatever its JSON type, and a method other than ping gets an error, so the server is not left
// waiting.
std::string answer_to(const Json& request) {
  Json answer = Json::object();
  answer["id"] = request.at("id");
  answer["jsonrpc"] = "2.0";
  if (request.at("method") == "ping") {
    answer["result"] = Json::object();
  } else {
    answer["error"] = Json{{"code", kMethodNotFound}, {"message", "Method not found"}};
  }
  return json::dump(json::with_sorted_keys(std::move(answer)));
}

// Turns one framed JSON text into what the waiting request needs; answers the server's requests
// and drops its notifications.
std::optional<Incoming> classify(const StdioFrame& frame, Writer& writer, const Clock& clock) {
  const std::string_view context = frame.kind == StdioFrame::Kind::Body
                                       ? "Failed to parse JSON-RPC response"
                                       : "Failed to parse NDJSON MCP message as JSON-RPC";
  Incoming incoming;
  auto parsed = json::parse_strict(frame.text);
  if (!parsed) {
    // No id can be read from text that does not parse, so this failure ends the request that is
    // waiting.
    incoming.kind = Incoming::Kind::Failure;
    incoming.error = McpError(parsed.error().message).context(std::string(context));
    return incoming;
  }
  // This test must precede `read_response`: the server numbers its own requests, and
  // {"id":1,"method":"ping"} must not pass for the reply to our request 1.
  if (parsed->is_object() && parsed->contains("method")) {
    if (parsed->contains("id"))
      (void)writer.write_line(answer_to(*parsed), "MCP stdin closed", clock);
    return std::nullopt;  // a request of the server, answered, or a notification
  }
  auto reply = read_response(*parsed);
  if (!reply) {
    incoming.kind = Incoming::Kind::Failure;
    // Our ids are unsigned numbers. A malformed reply with id 7 fails request 7 only, while one
    // with id "7" is kept without an id and fails the current request.
    if (parsed->is_object() && parsed->contains("id") && (*parsed)["id"].is_number_unsigned()) {
      incoming.id = (*parsed)["id"].get<std::uint64_t>();
    }
    incoming.error = std::move(reply).error().context(std::string(context));
    return incoming;
  }
  incoming.reply = std::move(reply).value();
  return incoming;
}

// Reads until the output ends or `wake` becomes readable: a program the server started outside
// its group may keep the output open after the group is gone, and the reader must still stop.
void read_output(UniqueFd out, int wake, Sender<Incoming> inbox, std::shared_ptr<Writer> writer,
                 const Clock& clock) {
  // Lives as long as the loop, so a message split over several reads is put together from its
  // pieces.
  StdioFrameDecoder decoder;
  char buffer[kReadBufferBytes];
  for (;;) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fds[0].revents = POLLERR;
    }
    // Looked at before the output, so a closing connection stops the reader even while the server
    // keeps writing.
    if (fds[1].revents != 0) {
      Incoming ended;
      ended.kind = Incoming::Kind::Ended;
      ended.error = closed("MCP stdout closed");
      (void)inbox.send(std::move(ended));
      return;
    }
    const ssize_t got = ::read(out.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      Incoming ended;
      ended.kind = Incoming::Kind::Ended;
      // At the end of the output the decoder supplies the error, since it knows what it had read
      // up to then.
      ended.error = got == 0 ? decoder.finish() : io_error(errno);
      (void)inbox.send(std::move(ended));
      return;
    }
    for (StdioFrame& frame :
         decoder.feed(std::string_view(buffer, static_cast<std::size_t>(got)))) {
      if (frame.kind == StdioFrame::Kind::Error || frame.kind == StdioFrame::Kind::Fatal) {
        Incoming failed;
        failed.kind =
            frame.kind == StdioFrame::Kind::Fatal ? Incoming::Kind::Fatal : Incoming::Kind::Failure;
        failed.error = std::move(frame.error);
        const bool fatal = failed.kind == Incoming::Kind::Fatal;
        (void)inbox.send(std::move(failed));
        // An Error frame costs one message and reading goes on; after a Fatal one the reader
        // stops, and the waiting request drops the connection when it receives it.
        if (fatal) return;
        continue;
      }
      if (auto incoming = classify(frame, *writer, clock)) (void)inbox.send(std::move(*incoming));
    }
  }
}

// One running server: its process, its input and the reader of its output.
struct Live {
  // Held through a shared pointer: a request keeps its own share during the exchange, so the
  // destructor runs only when the last user has let go.
  std::unique_ptr<world::ChildProcess> child;
  std::shared_ptr<Writer> writer = std::make_shared<Writer>();
  std::optional<Receiver<Incoming>> inbox;
  UniqueFd wake_read;
  UniqueFd wake_write;
  Task reader;

  // The order matters. Killing the group first breaks a write stuck on a full pipe, which frees
  // the writer's mutex for the next step. The wake byte then gets the reader out of `poll`, and
  // the join comes before the members go, because the reader uses the raw descriptor of
  // `wake_read`.
  ~Live() {
    if (child) child->kill();
    {
      std::lock_guard guard(writer->mutex);
      writer->fd.reset();
    }
    if (wake_write) (void)::write(wake_write.get(), "x", 1);
    reader.join();
  }
};

// `generation` is the count seen before sending, for `reconnect` to compare. `written` is false
// only when there was no connection to write to.
struct SendFailure {
  McpError error;
  std::uint64_t generation = 0;
  bool written = false;
};

}  // namespace

// Where several of these locks are held together they are taken in the order `request_gate`,
// `handshake`, `io`, `state_mutex`. `start` sends its initialize request with `handshake` held, so
// `handshake` must not be taken while holding `io`.
struct StdioClient::Connection {
  Connection(std::string name, StdioTransport config, const Clock& clock)
      : name(std::move(name)), config(std::move(config)), clock(clock),
        timeout_ms(this->config.timeout_ms.value_or(kDefaultTimeoutMs)) {}

  std::string name;
  StdioTransport config;
  const Clock& clock;
  // Declared after `config` because its initialiser reads the member; the constructor's parameter
  // of that name has been moved from by then.
  std::uint64_t timeout_ms;

  // Guards `status` and `live`.
  mutable std::mutex state_mutex;
  ServerStatus status;
  std::shared_ptr<Live> live;

  // Not reset by a restart, so a reply can be matched by id alone.
  std::atomic<std::uint64_t> next_id{1};
  // Stays 0 until the first handshake completes, and goes up by one with each later one.
  std::atomic<std::uint64_t> generation{0};

  std::mutex request_gate;  // one logical request, its waits and its replay at a time
  std::mutex handshake;     // one start or restart at a time
  std::mutex io;            // one request on the wire at a time

  std::mutex recovery_mutex;
  std::condition_variable recovery_cv;
  // Guarded by `recovery_mutex`; while it is true, new requests wait in `request_with_recovery`.
  bool recovering = false;
  Task recovery;
  // Never reset once cancelled: it ends waits for a reply and makes `start` refuse, so an aborted
  // client stays closed.
  CancellationToken shutdown;

  void set_status(ServerStatus next) {
    std::lock_guard guard(state_mutex);
    status = std::move(next);
  }

  std::shared_ptr<Live> current() const {
    std::lock_guard guard(state_mutex);
    return live;
  }

  void close_connection() {
    std::shared_ptr<Live> gone;
    {
      std::lock_guard guard(state_mutex);
      gone = std::move(live);
    }
    // Dropped outside the lock: killing and reaping the group may take a moment.
  }

  // With `live` gone, `status` has no process left to inspect and reports the message recorded
  // here.
  void mark_failed(std::string message) {
    set_status(ServerStatus::failed(std::move(message)));
    close_connection();
  }

  // Makes one attempt, without any restart. `io` is held from the write to the reply, so there is
  // a single reader of the inbox at a time.
  Result<Json, SendFailure> send_request(std::string_view method, std::optional<Json> params) {
    std::lock_guard io_guard(io);
    const std::uint64_t id = next_id.fetch_add(1);
    const std::uint64_t seen_generation = generation.load();
    const auto fail = [&](McpError error, bool written) {
      return Err(SendFailure{std::move(error), seen_generation, written});
    };
    // This share keeps `inbox` valid even when a fatal message makes `mark_failed` clear `live` in
    // the middle of the wait.
    const std::shared_ptr<Live> connection = current();
    if (!connection || !connection->inbox) return fail(closed("MCP stdin closed"), false);
    Receiver<Incoming>& inbox = *connection->inbox;
    // Whatever is queued answers a request that gave up already.
    for (auto stale = inbox.try_receive(); stale; stale = inbox.try_receive()) {
    }
    Json request = Json::object();
    request["id"] = id;
    request["jsonrpc"] = "2.0";
    request["method"] = method;
    if (params) request["params"] = std::move(*params);
    // One deadline covers both halves: with a limit of 5000 ms, a write that takes 2000 leaves
    // 3000 for the reply.
    const TimePoint deadline = clock.now() + std::chrono::milliseconds(timeout_ms);
    const std::string prefix = "MCP request " + std::string(method) + " timed out after " +
                               std::to_string(timeout_ms) + "ms";
    if (auto written = connection->writer->write_line(
            json::dump(json::with_sorted_keys(std::move(request))), "MCP stdin closed", clock,
            deadline, prefix + " while writing");
        !written) {
      // Counted as written although the write failed, because part of the line may have gone out;
      // a tool call is therefore not repeated.
      return fail(std::move(written).error(), true);
    }
    auto reply = recv_jsonrpc_response(inbox, id, deadline, prefix);
    if (!reply) return fail(std::move(reply).error(), true);
    return std::move(reply).value();
  }

  // The result of the reply to request `id`, read from the reader's messages by `deadline`
  // (`timed_out` is the error then). The late reply of an abandoned request, and a failure that
  // names another request, are passed over.
  Result<Json, McpError> recv_jsonrpc_response(Receiver<Incoming>& inbox, std::uint64_t id,
                                               TimePoint deadline, const std::string& timed_out) {
    for (;;) {
      auto next = inbox.receive_until(clock, deadline, shutdown);
      if (!next) {
        if (next.error() == RecvError::TimedOut) {
          return Err(McpError(timed_out, McpError::Kind::TimedOut));
        }
        if (next.error() == RecvError::Cancelled) return Err(McpError("MCP client closed"));
        return Err(closed("MCP server closed stdout"));
      }
      Incoming& incoming = *next;
      switch (incoming.kind) {
      case Incoming::Kind::Reply:
        // The `continue` goes on with the outer loop: while request 8 waits, a reply to 7 is
        // dropped and the deadline stays the same.
        if (incoming.reply.id != id) continue;
        if (incoming.reply.error) {
          // The server answered, so the connection is sound; the error is the result of this
          // request alone.
          return Err(McpError("MCP error " + incoming.reply.error->message + " (code " +
                              std::to_string(incoming.reply.error->code) + ")"));
        }
        if (!incoming.reply.result) return Err(McpError("MCP response missing result"));
        return std::move(**incoming.reply.result);
      case Incoming::Kind::Failure:
        if (incoming.id && *incoming.id != id) continue;
        return Err(std::move(incoming.error));
      case Incoming::Kind::Fatal:
        // Framing is lost for good here, so the connection is dropped at once; the message is used
        // before the error is moved out below.
        mark_failed("stdio protocol error: " + incoming.error.message());
        return Err(std::move(incoming.error));
      case Incoming::Kind::Ended: return Err(std::move(incoming.error));
      }
    }
  }

  // Spawns a server, makes it the current connection and performs the handshake. The caller holds
  // `handshake` and must call `mark_failed` on an error, since a failed attempt may leave the
  // status at Connecting and the new process in `live`.
  Result<InitializeResult, McpError> start() {
    // An aborted client starts nothing more.
    if (shutdown.is_cancelled()) return Err(McpError("MCP client closed"));
    set_status({ServerStatus::State::Connecting, ""});
    world::Command command(config.command);
    command.args(config.args);
    capabilities::secret_env::strip_secret_env(command);
    // Set after the stripping, so that it does not take out variables the configuration asks for.
    for (const auto& [key, value] : config.env) command.set_env(key, value);
    command.stdin_from(world::Stdio::Pipe)
        .stdout_to(world::Stdio::Pipe)
        .stderr_to(world::Stdio::Null);
    auto spawned = world::ChildProcess::spawn(command, world::OnDrop::KillGroup);
    if (!spawned) {
      return Err(
          McpError(spawned.error()).context("Failed to spawn MCP server: " + config.command));
    }
    // Until it is put into `live` below, this is the only owner: an early return destroys it and
    // so kills the new process.
    auto next = std::make_shared<Live>();
    next->child = std::make_unique<world::ChildProcess>(std::move(spawned).value());
    UniqueFd input = next->child->take_stdin();
    if (!input) return Err(McpError("Failed to get stdin"));
    UniqueFd output = next->child->take_stdout();
    if (!output) return Err(McpError("Failed to get stdout"));
    ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);
    next->writer->fd = std::move(input);
    int wake[2] = {-1, -1};
    // Close-on-exec keeps the wake pipe out of programs started later.
    if (::pipe2(wake, O_CLOEXEC) != 0) {
      return Err(McpError(std::generic_category().message(errno)).context("Failed to get stdout"));
    }
    next->wake_read = UniqueFd(wake[0]);
    next->wake_write = UniqueFd(wake[1]);
    auto [sender, receiver] = Channel<Incoming>::open();
    next->inbox.emplace(std::move(receiver));
    // The reader shares the writer but not the `Live` itself; a share of that would keep the
    // destructor that stops the reader from ever running.
    next->reader =
        Task::spawn("mcp-stdio-read",
                    [out = std::make_shared<UniqueFd>(std::move(output)),
                     wake_fd = next->wake_read.get(), sender = std::move(sender),
                     writer = next->writer, clock = &clock](const CancellationToken&) mutable {
                      read_output(std::move(*out), wake_fd, std::move(sender), writer, *clock);
                    });
    std::shared_ptr<Live> previous;
    {
      std::lock_guard guard(state_mutex);
      // Installed before the handshake, because `send_request` works on `current()` and `abort`
      // must be able to find the process to kill it.
      previous = std::exchange(live, next);
    }
    previous.reset();

    auto reply = send_request("initialize", initialize_params());
    if (!reply) return Err(std::move(reply).error().error);
    auto init = read_initialize_result(*reply);
    if (!init) return Err(std::move(init).error().context("Failed to parse initialize result"));
    // A notification has no id and gets no reply. It follows the initialize result, as the
    // protocol demands, and precedes Connected.
    VINTREL_TRY_VOID(
        next->writer->write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                 "MCP stdin closed before initialized notification", clock));
    set_status({ServerStatus::State::Connected, ""});
    // Counted only after the complete handshake, so a failed attempt does not look like a restart
    // to `reconnect`.
    generation.fetch_add(1);
    return std::move(init).value();
  }

  // Restarts the server unless someone else has. If a request failed at generation 1 and the count
  // is now 2 with the status Connected, there is nothing to do; if the count is still 1, or the
  // newer connection has failed too, a new server is started.
  Result<void, McpError> reconnect(std::uint64_t seen_generation, const McpError& cause) {
    std::lock_guard guard(handshake);
    {
      std::lock_guard state(state_mutex);
      if (generation.load() != seen_generation && status.state == ServerStatus::State::Connected) {
        return {};  // another request restarted the server already
      }
    }
    // Gives up the old connection before the new server is spawned.
    mark_failed("stdio connection lost: " + cause.message());
    auto started = start();
    if (started) return {};
    mark_failed("stdio reconnect failed: " + started.error().message());
    return Err(std::move(started).error().context("MCP stdio reconnect failed"));
  }

  // The caller must have set `recovering` and joined the previous task. The cause is taken by
  // value because the request that met it returns while the task runs.
  void recover_in_background(std::uint64_t seen_generation, McpError cause) {
    recovery = Task::spawn(
        "mcp-recover", shutdown,
        [this, seen_generation, cause = std::move(cause)](const CancellationToken& stop) {
          (void)reconnect(seen_generation, cause);
          // A shutdown during the restart may come after the new server was installed, so it is
          // closed here.
          if (stop.is_cancelled()) close_connection();
          std::lock_guard guard(recovery_mutex);
          // Cleared whether or not the restart worked; otherwise later requests would wait out
          // their whole limit. After a failure, the next request finds no connection and tries a
          // restart itself.
          recovering = false;
          recovery_cv.notify_all();
        });
  }

  // `replay` says whether the request may be sent again after it may have reached the server.
  // Without a connection nothing was sent, so even a tool call is then sent after the restart.
  Result<Json, McpError> request_with_recovery(std::string_view method, std::optional<Json> params,
                                               bool replay) {
    std::lock_guard gate(request_gate);
    {
      std::unique_lock lock(recovery_mutex);
      // This wait has a limit of its own: with 5000 ms, a request may wait 5000 for the recovery
      // and then get a fresh 5000 for its exchange.
      const TimePoint deadline = clock.now() + std::chrono::milliseconds(timeout_ms);
      if (!clock.wait_until(lock, recovery_cv, deadline, [&] { return !recovering; })) {
        return Err(McpError("timed out", McpError::Kind::TimedOut)
                       .context("MCP stdio connection recovery timed out"));
      }
      // The recovery that ended is joined here, so a new one can take its place.
      if (recovery.joinable()) recovery.join();
    }
    // The parameters are copied here because the second attempt below needs them again.
    auto sent = send_request(method, params);
    if (sent) return std::move(sent).value();
    SendFailure failure = std::move(sent).error();
    if (!is_reconnectable_stdio_error(failure.error)) return Err(std::move(failure.error));
    if (failure.written && !replay) {
      set_status({ServerStatus::State::Connecting, ""});
      {
        std::lock_guard lock(recovery_mutex);
        // Raised before the task starts: a quick task could otherwise clear the flag first and
        // leave it raised for good.
        recovering = true;
      }
      recover_in_background(failure.generation, failure.error);
      return Err(std::move(failure.error).context(std::string(kUnknownResult)));
    }
    // Reached when nothing was written or the request may be repeated. The restart happens in the
    // foreground, and its failure ends the request.
    VINTREL_TRY_VOID(reconnect(failure.generation, failure.error));
    auto again = send_request(method, std::move(params));
    if (again) return std::move(again).value();
    SendFailure second = std::move(again).error();
    if (is_reconnectable_stdio_error(second.error)) {
      std::lock_guard guard(handshake);
      // Another party may have restarted the server since the second attempt. If that attempt saw
      // generation 2 and the count is 3, the newer connection is left alone.
      if (generation.load() == second.generation) {
        mark_failed("stdio connection lost after reconnect: " + second.error.message());
      }
    }
    return Err(std::move(second.error).context("MCP request failed after one stdio reconnect"));
  }
};

// Starts no process. That happens in `initialize`, or in the first request, which finds no
// connection and takes the restart path.
StdioClient::StdioClient(std::string name, StdioTransport config, const Clock& clock)
    : connection_(std::make_shared<Connection>(std::move(name), std::move(config), clock)) {}

// The recovery task uses the raw `Connection` pointer and may install a new server, so it has to
// be stopped before the connection is closed.
StdioClient::~StdioClient() {
  connection_->shutdown.cancel();
  connection_->recovery.stop();
  connection_->close_connection();
}

// A single attempt without retry; `handshake` keeps it apart from a restart under way.
Result<InitializeResult, McpError> StdioClient::initialize() {
  Connection& c = *connection_;
  std::lock_guard guard(c.handshake);
  auto started = c.start();
  if (!started) c.mark_failed("stdio initialize failed: " + started.error().message());
  return started;
}

Result<std::vector<McpToolDefinition>, McpError> StdioClient::list_tools() {
  // Listing tools changes nothing on the server, so it may be repeated after a loss.
  VINTREL_TRY(Json result, connection_->request_with_recovery("tools/list", std::nullopt, true));
  auto list = read_list_tools_result(result);
  if (!list) return Err(std::move(list).error().context("Failed to parse tools/list result"));
  return std::move(list->tools);
}

Result<CallToolResult, McpError> StdioClient::call_tool(std::string_view tool,
                                                        const json::Json& arguments) {
  Json params = Json::object();
  params["arguments"] = arguments;
  params["name"] = tool;
  // Not to be repeated, as the tool may already have acted. The error then carries
  // `kUnknownResult`, and the next request waits for the background restart.
  VINTREL_TRY(Json result, connection_->request_with_recovery("tools/call", std::move(params), false));
  auto call = read_call_tool_result(result);
  if (!call) return Err(std::move(call).error().context("Failed to parse tools/call result"));
  return std::move(call).value();
}

// Ends the exchange under way without waiting for its lock: the cancelled token ends the wait for
// a reply, and the kill breaks a write to the server. The client cannot be started again.
void StdioClient::abort() {
  Connection& c = *connection_;
  // Cancelling first: a server started after the lookup below sees it before it is asked anything.
  c.shutdown.cancel();
  const std::shared_ptr<Live> live = c.current();
  if (live && live->child) live->child->kill();
}

const std::string& StdioClient::server_name() const {
  return connection_->name;
}

ServerStatus StdioClient::status() const {
  const Connection& c = *connection_;
  std::lock_guard guard(c.state_mutex);
  if (c.live && c.live->child) {
    // The deadline is the present moment, so this only polls the process. One that still runs
    // yields an error of another kind than Failed, and the recorded status is returned.
    auto ended =
        c.live->child->wait(Deadline::at(c.clock, c.clock.now()), CancellationToken::never());
    if (ended) {
      const world::ExitInfo& info = *ended;
      // Gives "exit status: 3" or "signal: 9", for example. The result is only returned; the
      // recorded status and the connection stay as they are until a request meets the loss.
      const std::string how = info.exited ? "exit status: " + std::to_string(info.code)
                                          : "signal: " + std::to_string(info.signal);
      return ServerStatus::failed("stdio process exited unexpectedly: " + how);
    }
    if (ended.error().kind == world::ProcessError::Kind::Failed) {
      return ServerStatus::failed("failed to inspect stdio process: " + ended.error().message);
    }
  }
  return c.status;
}

// A changed value tells a caller that a new server process has completed its handshake since the
// last look.
std::uint64_t StdioClient::generation() const {
  return connection_->generation.load();
}

// Empty before the first start and after a failure has dropped the connection; a restart brings a
// different process.
std::optional<int> StdioClient::process_id() const {
  const auto live = connection_->current();
  if (!live || !live->child) return std::nullopt;
  return live->child->pid();
}

}  // namespace vintrel::mcp
