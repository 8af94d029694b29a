// The stream of an opened Anthropic Messages request: a thread that reads the response body under
// the first-chunk and idle limits, decodes it and passes the events on.
//
// Usage, response id and model events are held back until the answer's first content, so that a
// stream that breaks before any content can be opened again (twice at most, after a back-off)
// without the broken connection's response id or counts reaching the consumer. A break after
// content, or after the last reconnect, ends the stream with one error event; a break after the
// stop reason arrived ends it normally. Dropping the stream stops the thread and the transfer.
//
//   kernel::ProviderStream stream = start_anthropic_stream(AnthropicStreamSetup{
//       .response = std::move(response), .open = args, .idle_timeout = 120s, ...});
#pragma once

#include <chrono>

#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/provider/anthropic_open.h"
#include "engine/kernel/stream.h"

namespace vintrel::provider {

// Opens of one stream: the first and at most two reconnects.
inline constexpr std::uint32_t kAnthropicMaxOpens = 3;

struct AnthropicStreamSetup {
  http::HttpResponse response;
  // What opened the response, to open it again.
  AnthropicOpenArgs open;
  Duration idle_timeout = std::chrono::seconds(120);
  Duration first_chunk_timeout = std::chrono::seconds(120);
};

[[nodiscard]] kernel::ProviderStream start_anthropic_stream(AnthropicStreamSetup setup);

}  // namespace vintrel::provider
