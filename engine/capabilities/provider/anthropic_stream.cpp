#include "engine/capabilities/provider/anthropic_stream.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/capabilities/provider/anthropic_decoder.h"
#include "engine/capabilities/provider/held_forwarder.h"
#include "engine/kernel/channel.h"
#include "engine/kernel/task.h"

namespace vintrel::provider {

using http::ChunkRead;
using http::HttpError;
using http::HttpResponse;

namespace {

using kernel::StreamEvent;

void read_body(AnthropicStreamSetup& setup, Sender<StreamEvent> events,
               const CancellationToken& cancel) {
  const Clock& clock = *setup.open.clock;
  const JitterSource jitter = clock_jitter(clock);
  std::optional<HttpResponse> response(std::move(setup.response));
  AnthropicSseDecoder decoder;
  HeldForwarder out(std::move(events));
  bool received = false;
  std::uint32_t opens = 1;
  std::uint32_t reconnects = 0;

  const auto pass_all = [&](std::vector<StreamEvent> batch) {
    for (StreamEvent& event : batch) {
      if (!out.pass(std::move(event))) return false;
    }
    return true;
  };

  while (true) {
    ChunkRead read = next_chunk(*response, setup.first_chunk_timeout, setup.idle_timeout, received,
                                clock, cancel);
    if (const auto* chunk = read.get_if<ChunkRead::Chunk>()) {
      if (!pass_all(decoder.feed(chunk->bytes))) return;
      // The message stop or an error event ended the answer: nothing after it is read.
      if (decoder.terminated()) return;
      continue;
    }
    if (read.is<ChunkRead::End>()) {
      (void)pass_all(decoder.finish());
      return;
    }
    if (read.is<ChunkRead::TimedOut>()) {
      out.fail(stream_idle_timeout_error());
      return;
    }
    const auto* failed = read.get_if<ChunkRead::ReadError>();
    if (failed == nullptr) return;  // cancelled: nobody reads the stream any more
    const HttpError error = failed->error;

    // The answer was complete; the service only closed the connection before its last event.
    if (decoder.stop_reason_seen() && is_stale_connection_error(error)) {
      (void)pass_all(decoder.finish());
      return;
    }
    if (!out.delivered() && opens < kAnthropicMaxOpens) {
      ++reconnects;
      response.reset();
      if (!sleep_saturating(clock, compute_backoff(opens, setup.open.retry, jitter), cancel)) {
        return;
      }
      auto reopened = anthropic::open_stream(setup.open, cancel);
      if (cancel.is_cancelled()) return;
      if (reopened) {
        ++opens;
        response.emplace(std::move(*reopened));
        decoder = AnthropicSseDecoder();
        out.drop_held();
        received = false;
        continue;
      }
      // The reconnect's own failure is dropped: the break that started it is what is reported.
    }
    const bool delivered = out.delivered();
    out.fail(ProviderError{
        .message = stream_read_error_message(error, delivered, delivered ? 0 : reconnects),
        .code = transport_interruption_code(error),
        .attempts = 0,
        .retryable = false});
    return;
  }
}

}  // namespace

kernel::ProviderStream start_anthropic_stream(AnthropicStreamSetup setup) {
  auto [sender, receiver] = Channel<StreamEvent>::open();
  auto state = std::make_shared<AnthropicStreamSetup>(std::move(setup));
  Task reader =
      Task::spawn("anthropic-stream",
                  [state, sender = std::move(sender)](const CancellationToken& cancel) mutable {
                    read_body(*state, std::move(sender), cancel);
                  });
  return kernel::ProviderStream(std::move(receiver), std::move(reader));
}

}  // namespace vintrel::provider
