// The stream of an opened Anthropic Messages request: the shared stream reader
// (stream_reader.h) over an `AnthropicSseDecoder`, opening the request again through
// `anthropic::open_stream` when the connection breaks before any content (twice at most).
//
// A break after the stop reason arrived ends the answer normally; a body that ends after content
// but before the stop reason is reported as cut off, and a 200 answer that holds no event at all
// (a web page, a JSON error) is diagnosed, as for the other providers.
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
