// The base framing of the Language Server Protocol over a child's standard input and output: a
// block of header lines, an empty line, then a JSON body of the length `Content-Length` announces.
//
// `LspWriter` is the one way out to a server: every sender of a client (requests, notifications
// and the reader's replies to server requests) frames its message with `encode` and writes it
// whole under the writer lock, so frames of concurrent senders never interleave. `LspReader` is
// the one way in: `read_message` cuts the server's output into messages, and `classify_message`
// says what each one is.
//
// clang-format off
//   LspWriter writer(std::move(server_stdin), wake);
//   if (auto sent = writer.write_message(request); !sent) return Err(sent.error());
//
//   LspReader reader(std::move(server_stdout), wake);
//   while (auto message = reader.read_message()) {
//     if (!*message) continue;  // a framed body that is not JSON
//     dispatch(classify_message(**message));
//   }
// clang-format on
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/capabilities/codeintel/lsp/lsp_error.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_box.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"
#include "engine/toolkit/unique_fd.h"

namespace vintrel::codeintel {

// The largest incoming body the reader accepts, in bytes.
inline constexpr std::uint64_t MAX_LSP_MESSAGE_BYTES = 16777216;
// The reader's buffer over the server's output.
inline constexpr std::size_t kLspReadBufferBytes = 8192;

// An eventfd that becomes readable, for good, once fired: wakes a reader or writer blocked on the
// server's pipes when their client goes.
class WakeSignal {
 public:
  WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  int fd() const { return fd_.get(); }
  void fire() const;

 private:
  UniqueFd fd_;
};

// "Content-Length: {}\r\n\r\n" with the body's length in bytes, then the body unchanged.
[[nodiscard]] std::string encode(std::string_view body);

// The server's standard input behind the writer lock.
class LspWriter {
 public:
  // `wake`, when given, ends a write blocked on a full pipe once fired; it must outlive the writer.
  explicit LspWriter(UniqueFd input, const WakeSignal* wake = nullptr);
  LspWriter(const LspWriter&) = delete;
  LspWriter& operator=(const LspWriter&) = delete;

  // Serialises `message` compactly, frames it and writes the whole frame under the lock. The
  // error is the I/O error's text.
  [[nodiscard]] Result<void, LspError> write_message(const json::Json& message);
  // The same, giving up with "LSP write lock not acquired in time" when the lock is not free by
  // `deadline` on `clock`.
  [[nodiscard]] Result<void, LspError> write_message_until(const json::Json& message,
                                                           const Clock& clock, TimePoint deadline);

 private:
  // Writes with the lock taken (`busy_` set by the caller), then gives the lock back.
  Result<void, LspError> write_and_release(const json::Json& message);
  Result<void, LspError> write_locked(const json::Json& message);

  std::mutex mutex_;  // guards busy_
  std::condition_variable free_;
  bool busy_ = false;
  UniqueFd input_;
  const WakeSignal* wake_;
};

// The server's standard output, read through an 8192-byte buffer by the reader task alone.
class LspReader {
 public:
  // `wake`, when given, ends a read blocked on the pipe once fired; it must outlive the reader.
  explicit LspReader(UniqueFd output, const WakeSignal* wake = nullptr);

  // One framed message: its JSON value, nothing for a framed body that is not JSON (skipped), or
  // the stream error that ends the reader: "LSP stream closed", "LSP message: no
  // Content-Length", "LSP message exceeds 16777216 bytes", or an I/O or UTF-8 error.
  [[nodiscard]] Result<std::optional<json::Box>, LspError> read_message();

 private:
  // Bytes up to and including "\n" (or to the end of the stream); the error is the I/O error.
  Result<std::string, LspError> read_line();
  Result<void, LspError> read_exact(char* into, std::size_t count);
  // Refills the buffer; false at the end of the stream.
  Result<bool, LspError> fill();

  UniqueFd output_;
  const WakeSignal* wake_;
  std::string buffer_;
  std::size_t start_ = 0;
};

// An answer to one of the client's requests.
struct ResponseMessage {
  std::uint64_t id = 0;
  bool failed = false;  // true: `value` is the "error" member; false: the "result" member
  json::Box value;
};
// A request of the server to the client; `message` is the whole request, its "id" to be echoed.
struct ServerRequestMessage {
  json::Box message;
};
// A "textDocument/publishDiagnostics" notification's "params".
struct DiagnosticsMessage {
  json::Box params;
};
struct IgnoredMessage {};

using IncomingMessage =
    std::variant<ResponseMessage, ServerRequestMessage, DiagnosticsMessage, IgnoredMessage>;

[[nodiscard]] IncomingMessage classify_message(const json::Json& message);

}  // namespace vintrel::codeintel
