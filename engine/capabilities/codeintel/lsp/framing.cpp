/*
 * Turns JSON values into length-prefixed frames on one pipe and cuts the bytes of another back
 * into values. Both directions block in `wait_ready`, which polls the pipe together with an
 * optional wake descriptor, so a stuck thread can be released from outside. A sender claims
 * `busy_` under the mutex, writes with the mutex released, then clears the flag and notifies the
 * waiting senders. On the way in, `read_message` takes header lines and then the body from one
 * buffer that `fill` tops up, so bytes read beyond one message stay there for the next.
 */
#include "engine/capabilities/codeintel/lsp/framing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::codeintel {
namespace {

constexpr std::string_view kContentLength = "Content-Length:";
constexpr std::string_view kStreamClosed = "LSP stream closed";
constexpr std::string_view kNoContentLength = "LSP message: no Content-Length";
constexpr std::string_view kWriteLockTimedOut = "LSP write lock not acquired in time";

std::string os_text(int error) {
  return std::system_category().message(error);
}

constexpr std::string_view kMessageExceeds = "LSP message exceeds {} bytes";
constexpr std::string_view kHeaderExceeds = "LSP header exceeds {} bytes";

std::string exceeds_text(std::string_view pattern) {
  return text::fill_text(pattern, {std::to_string(MAX_LSP_MESSAGE_BYTES)});
}

// A write to a pipe whose reader has gone fails with EPIPE and raises SIGPIPE, which would end
// the whole program. The signal is blocked on the writing thread for the write, and one it
// raised is taken back before the mask is restored.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before the write did not come from it. Recording that here, once
    // the signal is blocked, keeps the destructor from swallowing it.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
  ~SigpipeBlocked() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      // The zero timeout takes the pending signal without sleeping.
      const timespec none{};
      ::sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;
};

// Waits until `fd` is ready for `events` or `wake` fired; false when woken (or poll failed).
Result<bool, LspError> wait_ready(int fd, short events, const WakeSignal* wake) {
  // poll skips an entry with a negative descriptor and reports no events for it, so without a wake
  // signal the second entry never fires.
  pollfd fds[2] = {{fd, events, 0}, {wake != nullptr ? wake->fd() : -1, POLLIN, 0}};
  for (;;) {
    const int polled = ::poll(fds, 2, -1);
    if (polled < 0) {
      if (errno == EINTR) continue;
      return Err(LspError{os_text(errno)});
    }
    // The wake signal is looked at first and wins when both descriptors are ready. A hang-up or
    // error on `fd` counts as ready, so the caller's next read or write reports it.
    if (fds[1].revents != 0) return false;
    return true;
  }
}

// An unsigned decimal with one optional leading "+"; none for anything else or a value past
// 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  // from_chars takes no plus sign, so one is removed here: "+12" gives 12, while "++12" and "-1"
  // give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so the end is compared too: "12x" is
  // refused, not read as 12.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A non-negative number can be held as signed or unsigned, so both forms are accepted; a
// floating-point value passes neither test.
bool is_non_negative_integer(const json::Json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

}  // namespace

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeSignal::fire() const {
  const std::uint64_t one = 1;
  // The write adds to a counter that is not read back here, so the descriptor stays readable. The
  // result can be dropped: a counter too full to take the write is already readable.
  [[maybe_unused]] const ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
}

std::string encode(std::string_view body) {
  // The length counts bytes, not characters: the body "{}" gives "Content-Length: 2", a blank line
  // and the two bytes.
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame += body;
  return frame;
}

LspWriter::LspWriter(UniqueFd input, const WakeSignal* wake)
    : input_(std::move(input)), wake_(wake) {
  // Non-blocking, so that a write stuck on the pipe of a server that stopped reading can be
  // ended through `wake`.
  if (input_) ::fcntl(input_.get(), F_SETFL, ::fcntl(input_.get(), F_GETFL) | O_NONBLOCK);
}

Result<void, LspError> LspWriter::write_message(const json::Json& message) {
  {
    std::unique_lock lock(mutex_);
    free_.wait(lock, [&] { return !busy_; });
    // The flag, not the mutex, marks the writer as taken during the write. The mutex stays free
    // meanwhile, which lets a sender in `write_message_until` give up on time while another is
    // stuck on a full pipe.
    busy_ = true;
  }
  return write_and_release(message);
}

Result<void, LspError> LspWriter::write_message_until(const json::Json& message, const Clock& clock,
                                                      TimePoint deadline) {
  {
    std::unique_lock lock(mutex_);
    // The deadline limits only the wait for the lock. Once the write has begun, it runs until the
    // frame is out, an error occurs or `wake_` fires.
    if (!clock.wait_until(lock, free_, deadline, [&] { return !busy_; })) {
      return Err(LspError{std::string(kWriteLockTimedOut)});
    }
    busy_ = true;
  }
  return write_and_release(message);
}

Result<void, LspError> LspWriter::write_and_release(const json::Json& message) {
  // The result is kept rather than returned at once, so that a failed write also gives the lock
  // back.
  auto written = write_locked(message);
  {
    std::lock_guard guard(mutex_);
    busy_ = false;
  }
  free_.notify_all();
  return written;
}

Result<void, LspError> LspWriter::write_locked(const json::Json& message) {
  const std::string frame = encode(json::dump(message));
  if (!input_) return Err(LspError{os_text(EBADF)});
  const SigpipeBlocked no_sigpipe;
  std::string_view rest = frame;
  while (!rest.empty()) {
    // A write may take only part of the frame: if 60 of 100 bytes go out, `rest` keeps the other
    // 40 for the next round.
    const ssize_t n = ::write(input_.get(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // EAGAIN means the pipe is full. Being woken during the wait is reported with the EPIPE
      // text, as if the server had gone.
      VINTREL_TRY(const bool ready, wait_ready(input_.get(), POLLOUT, wake_));
      if (!ready) return Err(LspError{os_text(EPIPE)});
      continue;
    }
    // A return of 0 sets no errno, so EIO stands in for it.
    return Err(LspError{os_text(n < 0 ? errno : EIO)});
  }
  // A pipe has nothing to flush: the bytes are with the server once write(2) returned.
  return {};
}

LspReader::LspReader(UniqueFd output, const WakeSignal* wake)
    : output_(std::move(output)), wake_(wake) {
  buffer_.reserve(kLspReadBufferBytes);
}

Result<bool, LspError> LspReader::fill() {
  // Both callers have used up the buffer before they call, so this empties it and it holds at most
  // one chunk afterwards.
  buffer_.erase(0, start_);
  start_ = 0;
  char chunk[kLspReadBufferBytes];
  for (;;) {
    VINTREL_TRY(const bool ready, wait_ready(output_.get(), POLLIN, wake_));
    // Being woken looks the same to callers as the end of the stream.
    if (!ready) return false;
    const ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR || errno == EAGAIN) continue;
    return Err(LspError{os_text(errno)});
  }
}

Result<std::string, LspError> LspReader::read_line() {
  // A line may straddle several chunks, so its parts are gathered here. A blank line still holds
  // its "\n", so an empty result can only mean that the stream ended before any byte.
  std::string line;
  for (;;) {
    const std::size_t end = buffer_.find('\n', start_);
    if (end != std::string::npos) {
      line.append(buffer_, start_, end + 1 - start_);
      start_ = end + 1;
      return line;
    }
    line.append(buffer_, start_);
    start_ = buffer_.size();
    // One header line longer than any body may be is a protocol error, not a reason to grow.
    if (line.size() > MAX_LSP_MESSAGE_BYTES) return Err(LspError{exceeds_text(kHeaderExceeds)});
    VINTREL_TRY(const bool more, fill());
    if (!more) return line;
  }
}

Result<void, LspError> LspReader::read_exact(char* into, std::size_t count) {
  while (count > 0) {
    if (start_ == buffer_.size()) {
      VINTREL_TRY(const bool more, fill());
      // Inside a body the end of the stream is an error, unlike in `read_line`, because the
      // announced length was not reached.
      if (!more) return Err(LspError{std::string("failed to fill whole buffer")});
    }
    // Takes what the buffer still holds, then refills: with 10000 bytes wanted and 3000 buffered,
    // it copies 3000 and asks `fill` for the rest.
    const std::size_t take = std::min(count, buffer_.size() - start_);
    buffer_.copy(into, take, start_);
    start_ += take;
    into += take;
    count -= take;
  }
  return {};
}

Result<std::optional<json::Box>, LspError> LspReader::read_message() {
  std::optional<std::uint64_t> content_length;
  std::size_t header_bytes = 0;
  for (;;) {
    VINTREL_TRY(std::string line, read_line());
    if (line.empty()) return Err(LspError{std::string(kStreamClosed)});
    // The sum over all lines is limited as well, so a header of endless short lines is also cut
    // off.
    header_bytes += line.size();
    if (header_bytes > MAX_LSP_MESSAGE_BYTES) return Err(LspError{exceeds_text(kHeaderExceeds)});
    if (!utf8::is_valid(line)) return Err(LspError{std::string(utf8::kInvalidStreamError)});
    const std::string_view trimmed = utf8::trim_end(line);
    // The separator line "\r\n" trims to nothing and ends the header.
    if (trimmed.empty()) break;
    if (trimmed.size() >= kContentLength.size() && trimmed.starts_with(kContentLength)) {
      // The last Content-Length line counts, and a malformed one resets the length to none. Other
      // header lines are passed over.
      content_length = parse_length(utf8::trim(trimmed.substr(kContentLength.size())));
    }
  }
  if (!content_length) return Err(LspError{std::string(kNoContentLength)});
  // The limit is checked before the body is allocated, so an announced length cannot demand more
  // memory than that.
  if (*content_length > MAX_LSP_MESSAGE_BYTES) return Err(LspError{exceeds_text(kMessageExceeds)});
  std::string body(static_cast<std::size_t>(*content_length), '\0');
  VINTREL_TRY_VOID(read_exact(body.data(), body.size()));
  json::Json value = json::parse_or_discarded(body);
  // The whole body has been consumed by now, so the next call starts at the next frame even though
  // this one was not JSON.
  if (value.is_discarded()) return std::optional<json::Box>();
  return std::optional<json::Box>(json::Box(std::move(value)));
}

IncomingMessage classify_message(const json::Json& message) {
  if (!message.is_object()) return IgnoredMessage{};
  const auto id = message.find("id");
  const bool has_method = message.contains("method");
  if (id != message.end() && is_non_negative_integer(*id) && !has_method) {
    ResponseMessage response;
    response.id = id->get<std::uint64_t>();
    // "error" is looked up first and wins when both members are present.
    if (const auto error = message.find("error"); error != message.end()) {
      response.failed = true;
      response.value = *error;
    } else if (const auto result = message.find("result"); result != message.end()) {
      response.value = *result;
    }
    return response;
  }
  // With a method present, an "id" of any type makes it a request; only answers need a
  // non-negative integer.
  if (id != message.end() && has_method) return ServerRequestMessage{message};
  if (const auto method = message.find("method");
      method != message.end() && method->is_string() &&
      method->get_ref<const std::string&>() == "textDocument/publishDiagnostics") {
    if (const auto params = message.find("params"); params != message.end()) {
      return DiagnosticsMessage{*params};
    }
  }
  return IgnoredMessage{};
}

}  // namespace vintrel::codeintel
