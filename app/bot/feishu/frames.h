// The frames of the Feishu/Lark long connection and what the connection reads from them: header
// lookup, the ping frame, the service id of the gateway URL, the client configuration of pong
// frames, and the reassembly of payloads that arrive split over several frames.
//
// A `Frame` is the `pbbp2.Frame` message of pbbp2.proto; `encode_frame` and `decode_frame` carry
// it to and from the bytes of one binary WebSocket message.
//
// clang-format off
//   std::string bytes = encode_frame(build_ping_frame(*parse_service_id(url)));
//   PartialPayloads parts;                        // one per connection
//   if (auto frame = decode_frame(message)) {
//     if (auto whole = assemble(parts, *frame, clock.now())) ... whole->payload is joined ...
//   }
// clang-format on
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/toolkit/clock.h"

namespace kelvane::bot::feishu {

struct FrameHeader {
  std::string key;
  std::string value;

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

inline constexpr std::int32_t kControlFrame = 0;
inline constexpr std::int32_t kDataFrame = 1;

struct Frame {
  std::uint64_t seq_id = 0;
  std::uint64_t log_id = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;
  std::vector<FrameHeader> headers;
  std::optional<std::string> payload_encoding;
  std::optional<std::string> payload_type;
  std::optional<std::string> payload;  // bytes
  std::optional<std::string> log_id_new;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// The protocol-buffer bytes of the frame: fields in number order, absent optional fields left out.
[[nodiscard]] std::string encode_frame(const Frame& frame);
// The frame of protocol-buffer bytes; none when they are malformed. Unknown fields are skipped and
// missing required ones read as 0 or empty.
[[nodiscard]] std::optional<Frame> decode_frame(std::string_view bytes);

// The value of the first header whose key is `key`, byte for byte.
[[nodiscard]] std::optional<std::string> header_value(const std::vector<FrameHeader>& headers,
                                                      std::string_view key);

// seq_id 0, log_id 0, the service, method 0 and the one header "type" = "ping".
[[nodiscard]] Frame build_ping_frame(std::int32_t service_id);

// The `service_id` query parameter of the gateway URL as a signed 32-bit number.
[[nodiscard]] std::optional<std::int32_t> parse_service_id(std::string_view url);

// "PingInterval" of a client configuration (a pong payload or the endpoint's "ClientConfig");
// 0 when absent. None when the text is not a JSON object or the member is not a 32-bit integer.
[[nodiscard]] std::optional<std::int32_t> client_ping_interval(std::string_view json_text);

// What the store of split payloads holds at most. The part count comes from the server and sizes
// the entry, so it is bounded before anything is allocated; and a server that starts messages and
// never ends them must not grow the store without end.
inline constexpr std::size_t kMaxPayloadParts = 64;
inline constexpr std::size_t kMaxPartialMessages = 32;
inline constexpr std::size_t kMaxPartialBytes = 16 * 1024 * 1024;
// An incomplete message whose first part is older than this is dropped.
inline constexpr std::chrono::seconds kPartialMessageTimeout{60};

// The parts received so far of split payloads, by message id; one store per connection.
struct PartialPayloads {
  struct Entry {
    std::size_t expected = 0;
    std::size_t received = 0;
    std::size_t bytes = 0;  // of the parts held
    vintrel::TimePoint started{};
    std::vector<std::optional<std::string>> parts;
  };
  std::map<std::string, Entry, std::less<>> entries;
  std::size_t bytes = 0;  // of all entries' parts
};

// The frame with its whole payload once every part of its message has arrived; none before, and
// none for a frame without payload or a part that cannot belong to a message. A part count above
// `kMaxPayloadParts` cannot belong to a message. At `now`, entries older than
// `kPartialMessageTimeout` are dropped first; a new message beyond `kMaxPartialMessages` drops the
// oldest one, and parts beyond `kMaxPartialBytes` in all drop the oldest others, then their own
// message.
[[nodiscard]] std::optional<Frame> assemble(PartialPayloads& store, Frame frame,
                                            vintrel::TimePoint now);

}  // namespace kelvane::bot::feishu
