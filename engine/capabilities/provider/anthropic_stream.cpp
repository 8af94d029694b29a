#include "engine/capabilities/provider/anthropic_stream.h"

#include <memory>
#include <utility>

#include "engine/capabilities/provider/anthropic_decoder.h"
#include "engine/capabilities/provider/stream_reader.h"

namespace vintrel::provider {

kernel::ProviderStream start_anthropic_stream(AnthropicStreamSetup setup) {
  auto open = std::make_shared<const AnthropicOpenArgs>(std::move(setup.open));
  StreamReaderSetup reader{
      .name = "anthropic-stream",
      .clock = open->clock,
      .retry = open->retry,
      .first_chunk_timeout = setup.first_chunk_timeout,
      .idle_timeout = setup.idle_timeout,
      .max_opens = kAnthropicMaxOpens,
      .secrets = open->secrets,
      .make_decoder =
          [open](const http::HttpResponse& response) {
            return std::make_unique<AnthropicSseDecoder>(open->endpoint,
                                                         shown_content_type(response));
          },
      .reopen =
          [open](const CancellationToken& cancel) { return anthropic::open_stream(*open, cancel); },
      .before_reopen = reconnect_rebuild(open->client, open->endpoint, kAnthropicClientPolicy),
  };
  return start_provider_stream(std::move(setup.response), std::move(reader));
}

}  // namespace vintrel::provider
