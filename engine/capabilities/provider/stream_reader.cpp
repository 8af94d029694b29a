/*
 * Reads one model answer on its own task: body chunks go through a decoder into a batch of events,
 * and the batch goes through a forwarder into the channel whose receiver the caller holds. A
 * transport break before anything was delivered may lead to a new response with a fresh decoder;
 * after delivery it ends the stream with an error. Error texts have their credentials hidden on
 * both ways out, `pass_all` and `fail`.
 */
#include "engine/capabilities/provider/stream_reader.h"

#include <algorithm>
#include <utility>

#include "engine/capabilities/provider/held_forwarder.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/task.h"

namespace vintrel::provider {

using http::ChunkRead;
using http::HttpError;
using http::HttpResponse;

namespace {

using kernel::StreamEvent;

constexpr i18n::UiText kCutOffMessage{i18n::TextKey::StreamCutOff};

bool has_done(const std::vector<StreamEvent>& batch) {
  return std::any_of(batch.begin(), batch.end(),
                     [](const StreamEvent& event) { return event.is<StreamEvent::Done>(); });
}

class Reader {
 public:
  // The forwarder gets a pointer into `setup`, and the reader keeps a reference to it, so `setup`
  // must outlive the reader.
  Reader(StreamReaderSetup& setup, Sender<StreamEvent> events)
      : setup_(setup), out_(std::move(events), setup.latency ? &*setup.latency : nullptr) {}

  void run(HttpResponse first, const CancellationToken& cancel);

 private:
  bool pass_all() {
    for (StreamEvent& event : batch_) hide_secrets(event);
    return out_.pass_all(batch_);
  }
  void fail(ProviderError error) {
    error.message = hide(std::move(error.message));
    out_.fail(std::move(error));
  }
  void hide_secrets(StreamEvent& event) const {
    if (auto* error = event.get_if<StreamEvent::Error>()) {
      error->error.message = hide(std::move(error->error.message));
    }
  }
  // Without a secret list, bearer tokens are still hidden.
  std::string hide(std::string text) const {
    return setup_.secrets ? setup_.secrets->hide(std::move(text))
                          : hide_bearer_tokens(std::move(text));
  }

  StreamReaderSetup& setup_;
  HeldForwarder out_;
  std::vector<StreamEvent> batch_;
};

void Reader::run(HttpResponse first, const CancellationToken& cancel) {
  const Clock& clock = *setup_.clock;
  const JitterSource jitter = clock_jitter(clock);
  std::optional<HttpResponse> response(std::move(first));
  std::unique_ptr<StreamDecoder> decoder = setup_.make_decoder(*response);
  bool received = false;
  bool first_chunk_marked = false;
  // Counts responses obtained, the first included; it is also the 1-based attempt number for the
  // back-off.
  std::uint32_t opens = 1;
  std::uint32_t reconnects = 0;

  while (true) {
    ChunkRead read = next_chunk(*response, setup_.first_chunk_timeout, setup_.idle_timeout,
                                received, clock, cancel);
    if (const auto* chunk = read.get_if<ChunkRead::Chunk>()) {
      // An empty chunk does not trigger the callback, which runs at most once per response.
      if (!chunk->bytes.empty() && !first_chunk_marked) {
        first_chunk_marked = true;
        if (setup_.on_first_chunk) setup_.on_first_chunk(opens);
      }
      decoder->feed(chunk->bytes, batch_);
      // Taken before `pass_all` hands the batch on, so nothing here depends on what the forwarder
      // leaves in it.
      const bool done = has_done(batch_);
      if (!pass_all()) return;
      // The answer is complete, or an error ended it: nothing after it is read.
      if (done || decoder->terminated()) return;
      continue;
    }
    if (read.is<ChunkRead::End>()) {
      decoder->end_of_body(batch_);
      (void)pass_all();
      return;
    }
    if (read.is<ChunkRead::TimedOut>()) {
      fail(stream_idle_timeout_error());
      return;
    }
    const auto* failed = read.get_if<ChunkRead::ReadError>();
    if (failed == nullptr) return;  // cancelled: nobody reads the stream any more
    const HttpError error = failed->error;

    // The answer was complete; the service only closed the connection before its last line.
    if (decoder->complete() && is_stale_connection_error(error)) {
      decoder->finish(batch_);
      (void)pass_all();
      return;
    }
    // Once events were delivered, a new answer would repeat or contradict them, so only an
    // undelivered one is reopened. With `max_opens` 3, at most two reopens can succeed.
    if (!out_.delivered() && opens < setup_.max_opens) {
      ++reconnects;
      // The broken response is destroyed before the wait, not held through it.
      response.reset();
      // With the default retry settings the first wait is 0.5 s spread over 0.375 to 0.625 s, the
      // second 0.75 to 1.25 s.
      if (!sleep_saturating(clock, compute_backoff(opens, setup_.retry, jitter), cancel)) return;
      if (setup_.before_reopen) {
        if (std::optional<ProviderError> refused = setup_.before_reopen(error)) {
          fail(std::move(*refused));
          return;
        }
      }
      auto reopened = setup_.reopen(cancel);
      // Checked before the result, so a response that arrives together with a cancellation is
      // discarded.
      if (cancel.is_cancelled()) return;
      if (reopened) {
        ++opens;
        response.emplace(std::move(*reopened));
        // The new body starts from its beginning: decoder state and held events of the old one
        // must go, and the first-chunk timeout applies again.
        decoder = setup_.make_decoder(*response);
        out_.drop_held();
        received = false;
        first_chunk_marked = false;
        continue;
      }
      // The reconnect's own failure is dropped: the break that started it is what is reported.
    }
    const bool delivered = out_.delivered();
    // `reconnects` was raised before the reopen, so a failed reconnect counts too; after a
    // delivery the text is given 0.
    fail(ProviderError{.message =
                           stream_read_error_message(error, delivered, delivered ? 0 : reconnects),
                       .code = transport_interruption_code(error),
                       .attempts = 0,
                       .retryable = false});
    return;
  }
}

}  // namespace

kernel::ProviderStream start_provider_stream(HttpResponse response, StreamReaderSetup setup) {
  auto [sender, receiver] = Channel<StreamEvent>::open();
  // The task's copy of this pointer keeps the setup alive for as long as the reader refers to it.
  auto state = std::make_shared<StreamReaderSetup>(std::move(setup));
  auto first = std::make_shared<HttpResponse>(std::move(response));
  Task reader = Task::spawn(state->name, [state, first, sender = std::move(sender)](
                                             const CancellationToken& cancel) mutable {
    Reader(*state, std::move(sender)).run(std::move(*first), cancel);
  });
  return kernel::ProviderStream(std::move(receiver), std::move(reader));
}

std::string shown_content_type(const HttpResponse& response) {
  const auto value = response.headers().get("content-type");
  if (!value) return {};
  // Bytes above 0x7e fail the test whether `char` is signed or not; a single such byte or control
  // character other than tab yields an empty string.
  const bool plain = std::all_of(value->begin(), value->end(),
                                 [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
  return plain ? std::string(*value) : std::string();
}

ProviderError cut_off_error() {
  return ProviderError{.message = std::string(kCutOffMessage),
                       .code = "stream_ended_without_finish",
                       .attempts = 0,
                       .retryable = false};
}

}  // namespace vintrel::provider
