// AnthropicSseDecoder: turns the server-sent events of an Anthropic Messages stream into stream
// events.
//
// The service streams one answer as typed JSON events: `message_start` (the response id and the
// prompt's token counts), content blocks opened by `content_block_start`, filled by
// `content_block_delta` and closed by `content_block_stop`, a `message_delta` with the stop reason
// and the output count, and `message_stop`; an `error` event may end it instead. Text and thinking
// deltas pass on as they come; tool input and thinking signatures are gathered per block and pass
// on when the block closes; usage is reported once, at the end. Block indexes from
// kMaxContentBlocks on are refused, so that a hostile index cannot grow the block list. An
// overloaded or rate-limited error event is retryable, as the same statuses are elsewhere. At the
// end of the body (`end_of_body`), a body without any data line is diagnosed as no event stream,
// and a body cut after content but before the stop reason ends with the cut-off error.
//
//   AnthropicSseDecoder decoder;
//   for (each body chunk) for (StreamEvent& e : decoder.feed(chunk)) forward(std::move(e));
//   for (StreamEvent& e : decoder.finish()) forward(std::move(e));  // at the end of the body
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/line_splitter.h"
#include "engine/capabilities/provider/stream_reader.h"
#include "engine/capabilities/provider/wire_json.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/stream.h"

namespace vintrel::provider {

// The provider name of the reasoning blocks this service produces and takes back.
inline constexpr std::string_view kAnthropicProviderName = "anthropic";

// Block indexes from this one on are refused.
inline constexpr std::size_t kMaxContentBlocks = 256;

// What has arrived of one content block so far.
struct BlockState {
  std::string kind;  // "text", "tool_use", "thinking", "redacted_thinking" or another type
  std::string id;
  std::string name;
  std::string input_json;  // the `partial_json` fragments joined
  std::string signature;   // the `signature` fragments joined
  std::string data;        // of a redacted-thinking block
};

class AnthropicSseDecoder final : public StreamDecoder {
 public:
  AnthropicSseDecoder() = default;
  // `endpoint` and `content_type` only serve the diagnosis of a body without events.
  AnthropicSseDecoder(std::string endpoint, std::string content_type);

  // The events of the complete lines in `bytes` (with what earlier calls left unfinished).
  [[nodiscard]] std::vector<kernel::StreamEvent> feed(std::string_view bytes);
  // The end of the body without a message stop: the usage (when anything was counted) and the end
  // event, unless the answer already ended. An unfinished last line is dropped.
  [[nodiscard]] std::vector<kernel::StreamEvent> finish();

  void feed(std::string_view bytes, std::vector<kernel::StreamEvent>& out) override;
  void finish(std::vector<kernel::StreamEvent>& out) override;
  // The body ended: its diagnosis when it held no data line, the cut-off error when content came
  // without a stop reason, else `finish`.
  void end_of_body(std::vector<kernel::StreamEvent>& out) override;

  // The block for `index`, creating empty blocks up to it; none (with a warning) from
  // kMaxContentBlocks on.
  [[nodiscard]] BlockState* block_at(std::uint64_t index);

  // A message delta carried a stop reason: the answer is complete even if the connection breaks
  // before the message stop.
  [[nodiscard]] bool stop_reason_seen() const { return stop_reason_seen_; }
  [[nodiscard]] bool complete() const override { return stop_reason_seen_; }
  // The message stop, an error event or `finish` ended the answer; later input is ignored.
  [[nodiscard]] bool terminated() const override { return terminated_; }

 private:
  void decode_line(std::string_view line, std::vector<kernel::StreamEvent>& out);
  void handle(std::string_view type, const json::Json& event,
              std::vector<kernel::StreamEvent>& out);
  void on_message_start(const json::Json& event, std::vector<kernel::StreamEvent>& out);
  void on_block_delta(std::uint64_t index, const json::Json& event,
                      std::vector<kernel::StreamEvent>& out);
  void on_block_stop(std::uint64_t index, std::vector<kernel::StreamEvent>& out);
  void on_message_delta(const json::Json& event);
  void on_error(const json::Json& event, std::vector<kernel::StreamEvent>& out);
  void push_usage(std::vector<kernel::StreamEvent>& out) const;
  // What the menders still hold, as text and reasoning events.
  void flush_menders(std::vector<kernel::StreamEvent>& out);

  std::string endpoint_;
  std::string content_type_;
  NonEventText non_event_;
  SurrogateMender text_mender_;
  SurrogateMender thinking_mender_;
  LineSplitter lines_;
  std::vector<BlockState> blocks_;
  std::uint32_t input_tokens_ = 0;
  std::uint32_t cache_read_input_tokens_ = 0;
  std::uint32_t cache_creation_input_tokens_ = 0;
  std::uint32_t output_tokens_ = 0;
  bool length_ = false;
  bool terminated_ = false;
  bool stop_reason_seen_ = false;
  bool response_id_sent_ = false;
  bool data_seen_ = false;
  bool output_seen_ = false;
};

}  // namespace vintrel::provider
