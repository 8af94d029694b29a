// The stream of an opened OpenAI-compatible request.
//
// `SseDecoder` turns the server-sent events of a chat-completions answer into stream events: text
// (through a think-tag splitter) and reasoning as they come, tool calls as fragments while they
// stream and as complete calls once the choice finishes, usage once at the end. It caps the
// tool-call slots and fragments of one answer, so that a misbehaving service cannot make it grow
// without bound, and it keeps the text of a body that holds no event at all, for a diagnosis.
//
// `start_compat_stream` runs the shared stream reader (stream_reader.h) over this decoder: each
// event passes through the request's `Latency`, a connection that breaks before any content is
// replaced (up to kCompatMaxOpens opens, after a client rebuild when it went stale or its TLS
// broke), and each connection's first chunk is marked in a timing diagnostic. A fragment after
// the finish reason is dropped; a lone UTF-16 surrogate in a text is mended (wire_json.h).
//
//   SseDecoder decoder(url, content_type, heard);
//   std::vector<StreamEvent> events;
//   decoder.feed(chunk, events);       // for each body chunk
//   decoder.end_of_body(events);       // when the body ended
//
//   kernel::ProviderStream stream = start_compat_stream(CompatStreamSetup{
//       .response = std::move(response), .open = args, .heard = heard, .latency = ...});
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/latency.h"
#include "engine/capabilities/provider/line_splitter.h"
#include "engine/capabilities/provider/openai_compat_chunk.h"
#include "engine/capabilities/provider/openai_compat_open.h"
#include "engine/capabilities/provider/reasoning.h"
#include "engine/capabilities/provider/stream_reader.h"
#include "engine/capabilities/provider/wire_json.h"
#include "engine/kernel/stream.h"

namespace vintrel::provider {

// Tool-call indexes from this one on are dropped.
inline constexpr std::size_t kMaxToolCallSlots = 256;
// Fragments of one answer from this count on end it.
inline constexpr std::uint64_t kMaxToolCallFragments = 20000;
// Opens of one stream, the first included.
inline constexpr std::uint32_t kCompatMaxOpens = 3;

class SseDecoder final : public StreamDecoder {
 public:
  // `endpoint` and `content_type` only serve the diagnosis of a body without events; `heard`
  // (may be null) learns which reasoning member the service uses.
  SseDecoder(std::string endpoint, std::string content_type,
             std::shared_ptr<HeardReasoningField> heard);

  // Appends the events of the complete lines in `bytes` (with what earlier calls left unfinished).
  void feed(std::string_view bytes, std::vector<kernel::StreamEvent>& out) override;
  // The closing events: what the splitter holds, the complete calls, the usage and the end.
  void finish(std::vector<kernel::StreamEvent>& out) override;
  // The body ended: `finish`, or a cut-off error when output came without any sign of an end.
  void end_of_body(std::vector<kernel::StreamEvent>& out) override;

  [[nodiscard]] bool finish_seen() const { return finish_seen_; }
  [[nodiscard]] bool complete() const override { return finish_seen_; }
  [[nodiscard]] bool terminated() const override { return terminated_; }

 private:
  struct Slot {
    std::string id;
    std::string name;
    std::string arguments;
  };

  void decode_line(std::string_view raw, std::vector<kernel::StreamEvent>& out);
  void decode_chunk(ChunkFields& chunk, std::vector<kernel::StreamEvent>& out);
  void push_calls(std::vector<kernel::StreamEvent>& out);

  std::string endpoint_;
  std::string content_type_;
  std::shared_ptr<HeardReasoningField> heard_;
  NonEventText non_event_;
  SurrogateMender text_mender_;
  SurrogateMender reasoning_mender_;
  LineSplitter lines_;
  std::vector<Slot> slots_;
  ThinkTagSplitter splitter_;
  std::optional<kernel::TokenUsage> usage_;
  std::uint64_t fragments_ = 0;
  std::size_t last_slot_ = 0;
  bool data_seen_ = false;
  bool length_ = false;
  bool terminated_ = false;
  bool response_id_sent_ = false;
  bool model_sent_ = false;
  bool finish_seen_ = false;
  bool output_seen_ = false;
  bool done_seen_ = false;
};

struct CompatStreamSetup {
  http::HttpResponse response;
  // What opened the response, to open it again.
  OpenArgs open;
  Duration idle_timeout = std::chrono::seconds(120);
  Duration first_chunk_timeout = std::chrono::seconds(120);
  std::shared_ptr<HeardReasoningField> heard;
  Latency latency;
};

[[nodiscard]] kernel::ProviderStream start_compat_stream(CompatStreamSetup setup);

}  // namespace vintrel::provider
