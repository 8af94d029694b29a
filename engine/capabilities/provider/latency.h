// Request timing and the wire dump of the model providers.
//
// A `Latency` measures one model request: it writes "provider request timing" events for the
// phases of the request (response headers, first reasoning, first text, end) and a closing event
// with the outcome and the character counts when it is dropped. It moves along with the stream.
//
// `wire_dump_to` writes each request body to a directory when `VINTREL_WIRE_DUMP` is exactly "1",
// so that a developer can see what was sent. The directory is private to the user (0700), each file
// too (0600), and only bodies are written: headers, and with them every credential, never are.
//
//   Latency latency;
//   latency.mark("request_start");
//   ... latency.mark("response_headers");
//   for (each event) { latency.inspect(event); forward(event); }
//   wire_dump_to(config.wire_dump_dir, config.model, body);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/stream.h"

namespace vintrel::provider {

class Latency {
 public:
  // A new record with the next process-wide request id (the first is 1), started now.
  Latency();
  explicit Latency(const Clock& clock);  // `clock` must outlive the record
  Latency(Latency&& other) noexcept;
  Latency& operator=(Latency&& other) noexcept;
  Latency(const Latency&) = delete;
  Latency& operator=(const Latency&) = delete;
  // Writes the closing "request_end" event.
  ~Latency();

  [[nodiscard]] std::uint64_t request_id() const { return request_id_; }
  [[nodiscard]] const std::string& outcome() const { return outcome_; }
  [[nodiscard]] std::uint64_t text_chars() const { return text_chars_; }
  [[nodiscard]] std::uint64_t reasoning_chars() const { return reasoning_chars_; }

  // Writes a timing event for `phase` with the milliseconds since the start.
  void mark(std::string_view phase);
  // Follows one event of the stream: first text and reasoning, their sizes, and the outcome.
  void inspect(const kernel::StreamEvent& event);
  void set_outcome(std::string outcome) { outcome_ = std::move(outcome); }

 private:
  void finish();
  [[nodiscard]] std::uint64_t elapsed_ms() const;
  [[nodiscard]] std::string span() const;

  const Clock* clock_;
  std::uint64_t request_id_ = 0;
  TimePoint start_;
  std::uint64_t text_chars_ = 0;
  std::uint64_t reasoning_chars_ = 0;
  bool first_text_seen_ = false;
  bool first_reasoning_seen_ = false;
  std::string outcome_ = "dropped_before_terminal";
  bool active_ = true;  // false once moved from
};

// The name of a dump file: "{seq:06}-{timestamp}-{label}.req.json", with every character of the
// label other than ASCII letters, digits, "-" and "." replaced by "_".
[[nodiscard]] std::string wire_dump_file_name(std::uint64_t seq, std::string_view timestamp,
                                              std::string_view label);

// Writes `body`, pretty-printed, to a new file in `dir` when `VINTREL_WIRE_DUMP` is "1". Never
// fails the caller: any error is ignored.
void wire_dump_to(std::optional<std::string_view> dir, std::string_view label,
                  const json::Json& body);

}  // namespace vintrel::provider
