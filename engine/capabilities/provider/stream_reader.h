// The one reader of an opened provider stream, shared by every provider.
//
// A thread reads the response body under the first-chunk and idle limits and feeds the
// provider's `StreamDecoder`; events pass through a `HeldForwarder`, so that the usage, response
// id and model of a connection that breaks before any content never reach the consumer. A read
// error before content is answered by opening the same request again (up to `max_opens` opens,
// after a back-off); a read error once the answer was complete ends it normally; any other read
// error, and a time-out, end the stream with one error event. Every error message leaves through
// the request's `SecretList`. What differs between providers is given as hooks: the decoder, the
// reopen, a step before reopening (a client rebuild) and a mark at each connection's first chunk.
//
//   StreamReaderSetup setup{.name = "ollama-stream", .clock = clock, .retry = retry, ...};
//   setup.make_decoder = [](const http::HttpResponse&) { return std::make_unique<MyDecoder>(); };
//   setup.reopen = [args](const CancellationToken& c) { return open_again(args, c); };
//   kernel::ProviderStream stream = start_provider_stream(std::move(response), std::move(setup));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/provider/latency.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/capabilities/provider/secret_list.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/stream.h"

namespace vintrel::provider {

// What the reader needs of a provider's decoder, one per connection.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;

  // Appends the events of the complete lines in `bytes`.
  virtual void feed(std::string_view bytes, std::vector<kernel::StreamEvent>& out) = 0;
  // The body ended: the closing events, or an error when the answer was cut short.
  virtual void end_of_body(std::vector<kernel::StreamEvent>& out) = 0;
  // The closing events of an answer that is complete although its body was not.
  virtual void finish(std::vector<kernel::StreamEvent>& out) = 0;
  // The answer's end marker (a stop or finish reason) arrived: a connection closed after it
  // ends the answer normally.
  [[nodiscard]] virtual bool complete() const = 0;
  // Nothing after the events so far is read.
  [[nodiscard]] virtual bool terminated() const = 0;
};

struct StreamReaderSetup {
  // The reader thread's name.
  std::string name{};
  std::shared_ptr<const Clock> clock = std::make_shared<const RealClock>();
  RetryConfig retry;
  Duration first_chunk_timeout = std::chrono::seconds(120);
  Duration idle_timeout = std::chrono::seconds(120);
  // Opens of one stream, the first included.
  std::uint32_t max_opens = 3;
  std::shared_ptr<const SecretList> secrets{};
  // A fresh decoder for a connection's response.
  std::function<std::unique_ptr<StreamDecoder>(const http::HttpResponse&)> make_decoder{};
  // Opens the same request again; its failure is dropped and the read error reported.
  std::function<Result<http::HttpResponse, ProviderError>(const CancellationToken&)> reopen{};
  // Runs after the back-off, before the reopen; an error ends the stream with it. May be empty.
  std::function<std::optional<ProviderError>(const http::HttpError&)> before_reopen{};
  // Called with the open's number when a connection's first non-empty chunk arrives. May be
  // empty.
  std::function<void(std::uint32_t opens)> on_first_chunk{};
  // Every event passed on goes through it.
  std::optional<Latency> latency{};
};

[[nodiscard]] kernel::ProviderStream start_provider_stream(http::HttpResponse response,
                                                           StreamReaderSetup setup);

// Runs `open` under a token of its own that the caller's `cancel` fires only while the open
// runs: the transfer of an opened stream must outlive `cancel`, which the caller may fire as
// soon as `chat_stream` returns, so the stream is stopped by dropping it instead.
template <typename Open>
auto open_under_caller_cancel(const CancellationToken& cancel, Open&& open) {
  const CancellationToken open_cancel;
  const CancelRegistration forward = cancel.on_cancel([open_cancel] { open_cancel.cancel(); });
  return std::forward<Open>(open)(open_cancel);
}

// The response's Content-Type for a diagnosis, when it is plain visible ASCII (tabs allowed);
// else empty.
[[nodiscard]] std::string shown_content_type(const http::HttpResponse& response);

// "响应未完整返回:...", code "stream_ended_without_finish": a body that ended after output but
// before the answer's end marker.
[[nodiscard]] ProviderError cut_off_error();

}  // namespace vintrel::provider
