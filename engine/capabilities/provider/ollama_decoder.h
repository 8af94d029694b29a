// OllamaNdjsonDecoder: turns the body of an Ollama chat stream into stream events.
//
// Ollama answers a streaming /api/chat request with one JSON object per line: message pieces
// (`content`, `thinking`, `tool_calls`) until a final object with `done` set, which carries the
// token counts and why the model stopped. Text runs through a think-tag splitter, because some
// models stream their reasoning inside the text. An object with an `error` string becomes an error
// event. Lines that are not JSON are skipped; a line longer than kMaxLineBytes ends the stream with
// an error. A body that ends without the final object, or whose last line has no line feed, still
// ends the answer: what was read is flushed and an end event follows (`end_of_body`).
//
//   OllamaNdjsonDecoder decoder(call_counter);
//   for (each body chunk) for (StreamEvent& e : decoder.feed(chunk)) forward(std::move(e));
//   for (StreamEvent& e : decoder.finish()) forward(std::move(e));  // at the end of the body
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/provider/line_splitter.h"
#include "engine/capabilities/provider/reasoning.h"
#include "engine/capabilities/provider/stream_reader.h"
#include "engine/capabilities/provider/wire_json.h"
#include "engine/kernel/stream.h"

namespace vintrel::provider {

// Numbers the tool calls of every stream of one provider: Ollama sends calls without ids, and the
// ids given here must pair each call with its result across all rounds of a conversation.
using ToolCallCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

class OllamaNdjsonDecoder final : public StreamDecoder {
 public:
  // Tool calls are numbered from 0 by this decoder alone.
  OllamaNdjsonDecoder();
  // Tool calls take their numbers from `counter`, which other decoders may share.
  explicit OllamaNdjsonDecoder(ToolCallCounter counter);

  // The events of the complete lines in `bytes` (with what earlier calls left unfinished).
  [[nodiscard]] std::vector<kernel::StreamEvent> feed(std::string_view bytes);
  // The end of the body: what the splitter still holds and the end event, unless the stream
  // already ended. An unfinished last line is dropped.
  [[nodiscard]] std::vector<kernel::StreamEvent> finish();

  void feed(std::string_view bytes, std::vector<kernel::StreamEvent>& out) override;
  void finish(std::vector<kernel::StreamEvent>& out) override;
  // The body ended: `finish`, with or without the final object. Servers that speak this form do
  // not all write that object, so its absence is no sign of a reply cut short.
  void end_of_body(std::vector<kernel::StreamEvent>& out) override { finish(out); }
  // Nothing is read after the final object, so a connection closed after it never matters.
  [[nodiscard]] bool complete() const override { return false; }
  [[nodiscard]] bool terminated() const override { return finished_; }

  // True once the final object, an overlong line or `finish` ended the stream; later input is
  // ignored.
  [[nodiscard]] bool finished() const { return finished_; }

 private:
  void decode_line(std::string_view line, std::vector<kernel::StreamEvent>& out);
  void flush_splitter(std::vector<kernel::StreamEvent>& out);

  LineSplitter lines_;
  ThinkTagSplitter splitter_;
  ToolCallCounter calls_;
  SurrogateMender text_mender_;
  SurrogateMender thinking_mender_;
  bool stopped_at_length_ = false;
  bool finished_ = false;
};

}  // namespace vintrel::provider
