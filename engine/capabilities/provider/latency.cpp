/*
 * Times one model request through diagnostic events and, separately, writes request bodies to a
 * private directory. A `Latency` starts its clock on construction, collects counts and an outcome
 * as stream events pass through `inspect`, and reports them in a closing event when it is
 * destroyed or assigned over. The right to write that closing event travels with a move, so a
 * request ends once however often its record changes hands. Process-wide atomic counters number
 * the requests and the dumps.
 */
#include "engine/capabilities/provider/latency.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/capabilities/fs.h"
#include "engine/capabilities/provider/diagnostics.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::provider {
namespace {

constexpr std::string_view kTimingMessage = "provider request timing";
constexpr const char* kWireDumpVariable = "VINTREL_WIRE_DUMP";
constexpr mode_t kDumpDirMode = 0700;

// Relaxed increments are enough for both counters: the numbers must be distinct, but they order no
// other memory.
std::atomic<std::uint64_t> next_request_id{1};
std::atomic<std::uint64_t> next_dump_seq{0};

// The phases a user would wait for are reported at Info, the others at Debug.
diag::Level phase_level(std::string_view phase) {
  if (phase == "first_text" || phase == "first_reasoning" || phase == "response_headers") {
    return diag::Level::Info;
  }
  return diag::Level::Debug;
}

// Creates `dir` and its missing parents, each private to the user. Existing folders are left
// as they are.
bool make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  // The path grows part by part: "/a/b" tries "/", "/a" and "/a/b", and those that exist answer
  // EEXIST.
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), kDumpDirMode) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  // EEXIST is also the answer for a plain file, so the full path is checked to be a directory at
  // the end.
  return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Seconds and nine digits of nanoseconds since the epoch: 1'500'000'000 ns gives "1.500000000". A
// clock set before the epoch gives an empty text.
std::string dump_timestamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return {};
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  char text[48];
  std::snprintf(text, sizeof text, "%" PRId64 ".%09" PRId64,
                static_cast<std::int64_t>(nanos / 1'000'000'000),
                static_cast<std::int64_t>(nanos % 1'000'000'000));
  return text;
}

}  // namespace

Latency::Latency() : Latency(Clock::real()) {}

Latency::Latency(const Clock& clock)
    : clock_(&clock), request_id_(next_request_id.fetch_add(1, std::memory_order_relaxed)),
      start_(clock.now()) {}

Latency::Latency(Latency&& other) noexcept
    : clock_(other.clock_), request_id_(other.request_id_), start_(other.start_),
      text_chars_(other.text_chars_), reasoning_chars_(other.reasoning_chars_),
      first_text_seen_(other.first_text_seen_), first_reasoning_seen_(other.first_reasoning_seen_),
      outcome_(std::move(other.outcome_)), active_(other.active_) {
  // The source is left inactive, so its destructor writes no second "request_end".
  other.active_ = false;
}

Latency& Latency::operator=(Latency&& other) noexcept {
  if (this != &other) {
    // The record being replaced is a request of its own; its closing event must be written before
    // its fields are overwritten.
    finish();
    clock_ = other.clock_;
    request_id_ = other.request_id_;
    start_ = other.start_;
    text_chars_ = other.text_chars_;
    reasoning_chars_ = other.reasoning_chars_;
    first_text_seen_ = other.first_text_seen_;
    first_reasoning_seen_ = other.first_reasoning_seen_;
    outcome_ = std::move(other.outcome_);
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

Latency::~Latency() {
  finish();
}

std::uint64_t Latency::elapsed_ms() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - start_);
  // A clock that reads earlier than `start_` gives 0, where a plain cast to unsigned would give a
  // huge number.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

std::string Latency::span() const {
  return "provider_request{request_id=" + std::to_string(request_id_) +
         " process_id=" + std::to_string(::getpid()) + "}: ";
}

void Latency::mark(std::string_view phase) {
  const diag::Level level = phase_level(phase);
  // Tested before any text is built, so a disabled level costs almost nothing.
  if (!active_ || !diag::enabled(level)) return;
  diag::event(level, span() + std::string(kTimingMessage),
              {{"request_id", std::to_string(request_id_)},
               {"phase", std::string(phase)},
               {"elapsed_ms", std::to_string(elapsed_ms())}});
}

// Called by `HeldForwarder` for each event it sends. Empty deltas neither count as the first text
// nor add to the sizes, which are in characters, not bytes. An Error or Done overwrites the
// outcome, including one given through `set_outcome`; the last one seen wins.
void Latency::inspect(const kernel::StreamEvent& event) {
  using kernel::StreamEvent;
  if (const auto* text = event.get_if<StreamEvent::TextDelta>()) {
    if (text->text.empty()) return;
    if (!first_text_seen_) {
      first_text_seen_ = true;
      mark("first_text");
    }
    text_chars_ += utf8::char_count(text->text);
  } else if (const auto* reasoning = event.get_if<StreamEvent::ReasoningDelta>()) {
    if (reasoning->text.empty()) return;
    if (!first_reasoning_seen_) {
      first_reasoning_seen_ = true;
      mark("first_reasoning");
    }
    reasoning_chars_ += utf8::char_count(reasoning->text);
  } else if (event.is<StreamEvent::Error>()) {
    outcome_ = "stream_error";
    mark("stream_error");
  } else if (event.is<StreamEvent::Done>()) {
    outcome_ = "done";
    mark("done");
  }
}

void Latency::finish() {
  if (!active_) return;
  // Cleared before the level test, so the record counts as closed even when nothing is written.
  // Without a terminal event or `set_outcome`, the outcome is still the initial
  // "dropped_before_terminal".
  active_ = false;
  if (!diag::enabled(diag::Level::Info)) return;
  diag::event(diag::Level::Info, span() + std::string(kTimingMessage),
              {{"request_id", std::to_string(request_id_)},
               {"phase", "request_end"},
               {"elapsed_ms", std::to_string(elapsed_ms())},
               {"outcome", outcome_},
               {"reasoning_chars", std::to_string(reasoning_chars_)},
               {"text_chars", std::to_string(text_chars_)}});
}

std::string wire_dump_file_name(std::uint64_t seq, std::string_view timestamp,
                                std::string_view label) {
  // One "_" per character: the bytes that continue a UTF-8 character add nothing.
  std::string clean;
  // For the label "a/é" this gives "a__": "/" becomes "_", so the label cannot add a folder to the
  // path, and "é" gives one "_" for its lead byte 0xC3 and nothing for 0xA9.
  for (const char c : utf8::decode_lossy(label)) {
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.';
    if (keep) {
      clean += c;
    } else if ((byte & 0xC0) != 0x80) {
      clean += '_';
    }
  }
  char number[32];
  // Six digits is a minimum width: 7 gives "000007", and 1234567 keeps its seven digits.
  std::snprintf(number, sizeof number, "%06" PRIu64, seq);
  return std::string(number) + "-" + std::string(timestamp) + "-" + clean + ".req.json";
}

void wire_dump_to(std::optional<std::string_view> dir, std::string_view label,
                  const json::Json& body) {
  const char* flag = std::getenv(kWireDumpVariable);
  // The variable is read on each call, and any value other than "1", such as "true", writes
  // nothing.
  if (flag == nullptr || std::string_view(flag) != "1" || !dir || dir->empty()) return;
  const std::filesystem::path folder(*dir);
  if (!make_private_dirs(folder)) return;
  const std::string timestamp = dump_timestamp();
  // Taken only once the directory is ready, so skipped dumps use up no number. It also keeps names
  // apart when two dumps share a timestamp.
  const std::uint64_t seq = next_dump_seq.fetch_add(1, std::memory_order_relaxed);
  // The `replace` handler substitutes invalid UTF-8; the default strict one would throw into the
  // caller's request.
  const std::string text = body.dump(2, ' ', false, json::Json::error_handler_t::replace);
  // A dump that cannot be written is lost; the request goes on.
  (void)capabilities::fs::overwrite_private_file(
      folder / wire_dump_file_name(seq, timestamp, label), text);
}

}  // namespace vintrel::provider
