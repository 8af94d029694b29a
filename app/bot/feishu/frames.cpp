/*
 * Converts between the wire form of a connection's frames and the plain `Frame`, reads a few
 * settings from text, and joins payloads that arrive split over several frames. `decode_frame`
 * yields one frame, whose headers `assemble` then reads to decide whether it passes through, waits
 * in the `PartialPayloads` store or completes a message. The store belongs to the caller and is
 * changed without a lock here. Throughout, its `bytes` must equal the sum over its entries, as the
 * eviction limit is tested against it.
 */
#include "app/bot/feishu/frames.h"

#include <charconv>
#include <limits>

#include "app/bot/feishu/pbbp2.pb.h"
#include "engine/toolkit/json.h"

namespace kelvane::bot::feishu {

std::string encode_frame(const Frame& frame) {
  pbbp2::Frame out;
  out.set_seq_id(frame.seq_id);
  out.set_log_id(frame.log_id);
  out.set_service(frame.service);
  out.set_method(frame.method);
  for (const FrameHeader& header : frame.headers) {
    pbbp2::Header* added = out.add_headers();
    added->set_key(header.key);
    added->set_value(header.value);
  }
  // Optional fields are set only when present, so that absent and empty stay distinct on the wire;
  // `decode_frame` keeps the same distinction.
  if (frame.payload_encoding) out.set_payload_encoding(*frame.payload_encoding);
  if (frame.payload_type) out.set_payload_type(*frame.payload_type);
  if (frame.payload) out.set_payload(*frame.payload);
  if (frame.log_id_new) out.set_log_id_new(*frame.log_id_new);
  // The required fields are all set, so the message is always complete.
  return out.SerializeAsString();
}

std::optional<Frame> decode_frame(std::string_view bytes) {
  pbbp2::Frame in;
  // Partial parsing: a frame that lacks a required field reads it as 0 or empty.
  if (!in.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  Frame frame{
      .seq_id = in.seq_id(),
      .log_id = in.log_id(),
      .service = in.service(),
      .method = in.method(),
      .headers = {},
      .payload_encoding = {},
      .payload_type = {},
      .payload = {},
      .log_id_new = {},
  };
  frame.headers.reserve(static_cast<std::size_t>(in.headers_size()));
  for (const pbbp2::Header& header : in.headers()) {
    frame.headers.push_back({header.key(), header.value()});
  }
  if (in.has_payload_encoding()) frame.payload_encoding = in.payload_encoding();
  if (in.has_payload_type()) frame.payload_type = in.payload_type();
  if (in.has_payload()) frame.payload = in.payload();
  if (in.has_log_id_new()) frame.log_id_new = in.log_id_new();
  return frame;
}

std::optional<std::string> header_value(const std::vector<FrameHeader>& headers,
                                        std::string_view key) {
  // Keys must match exactly, case included, and the first of repeated headers wins.
  for (const FrameHeader& header : headers) {
    if (header.key == key) return header.value;
  }
  return std::nullopt;
}

Frame build_ping_frame(std::int32_t service_id) {
  Frame frame;
  frame.service = service_id;
  frame.method = kControlFrame;
  frame.headers.push_back({"type", "ping"});
  return frame;
}

namespace {

template <class Number>
std::optional<Number> parse_decimal(std::string_view text) {
  // `from_chars` takes no leading plus, so one is removed here. The whole text must be digits
  // after the optional sign: "+12" gives 12, while "12a" and an empty text give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  Number value{};
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int32_t> parse_service_id(std::string_view url) {
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(question + 1);
  // A second question mark ends the query: in "x?service_id=7?b=1" the id is still 7.
  query = query.substr(0, query.find('?'));
  constexpr std::string_view kKey = "service_id=";
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The first piece with this key decides, even if its number is malformed; later ones are not
    // tried.
    if (piece.size() > 10 && piece.starts_with(kKey)) {
      return parse_decimal<std::int32_t>(piece.substr(kKey.size()));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::optional<std::int32_t> client_ping_interval(std::string_view json_text) {
  auto doc = vintrel::json::parse_strict(json_text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto found = doc->find("PingInterval");
  // A missing member reads as 0, whereas a wrong type or an unreadable text gives none, so callers
  // can tell the two apart.
  if (found == doc->end()) return 0;
  if (!found->is_number_integer()) return std::nullopt;
  // Read as 64 bits first, so that 3000000000 is refused by the range test instead of being cut to
  // 32 bits.
  const auto value = found->get<std::int64_t>();
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

namespace {

using Entries = std::map<std::string, PartialPayloads::Entry, std::less<>>;

void drop(PartialPayloads& store, Entries::iterator at) {
  // The size must be taken off before the erase, which destroys the entry it is read from.
  store.bytes -= at->second.bytes;
  store.entries.erase(at);
}

// The entry whose first part came earliest, other than `keep`; end() when there is none.
Entries::iterator oldest(PartialPayloads& store, Entries::const_iterator keep) {
  auto found = store.entries.end();
  for (auto at = store.entries.begin(); at != store.entries.end(); ++at) {
    if (at == keep) continue;
    // The strict comparison lets the first in key order win when two entries started at the same
    // time.
    if (found == store.entries.end() || at->second.started < found->second.started) found = at;
  }
  return found;
}

}  // namespace

std::optional<Frame> assemble(PartialPayloads& store, Frame frame, vintrel::TimePoint now) {
  auto count_of = [&](std::string_view key) -> std::optional<std::uint64_t> {
    auto value = header_value(frame.headers, key);
    if (!value) return std::nullopt;
    return parse_decimal<std::uint64_t>(*value);
  };
  // A missing, malformed or zero "sum" counts as 1, so such a frame is treated as whole and needs
  // neither "seq" nor "message_id".
  std::uint64_t sum = count_of("sum").value_or(1);
  if (sum == 0) sum = 1;
  const std::uint64_t seq = count_of("seq").value_or(0);
  const std::string message_id = header_value(frame.headers, "message_id").value_or("");
  if (!frame.payload) return std::nullopt;
  if (sum == 1) return frame;
  // Bounds the allocation of `parts` and the index `seq` before either is used; for a sum of 3,
  // only seq 0 to 2 pass.
  if (sum > kMaxPayloadParts || seq >= sum || message_id.empty()) return std::nullopt;

  // Age is counted from `started`, which further parts do not renew, so a message must complete
  // within the timeout.
  std::erase_if(store.entries, [&](const auto& item) {
    if (now - item.second.started < kPartialMessageTimeout) return false;
    store.bytes -= item.second.bytes;
    return true;
  });
  auto at = store.entries.find(message_id);
  if (at == store.entries.end()) {
    // Makes room before inserting, so the new entry cannot be the one evicted.
    if (store.entries.size() >= kMaxPartialMessages)
      drop(store, oldest(store, store.entries.end()));
    at = store.entries.try_emplace(message_id).first;
  }
  PartialPayloads::Entry& entry = at->second;
  // Sets up a new entry, and also starts over when a later part announces another total, since
  // parts counted under a different sum cannot be joined.
  if (entry.expected != sum) {
    store.bytes -= entry.bytes;
    entry = {.expected = sum,
             .received = 0,
             .bytes = 0,
             .started = now,
             .parts = std::vector<std::optional<std::string>>(sum)};
  }
  std::optional<std::string>& slot = entry.parts[seq];
  // A repeated part replaces the earlier one: its old size is taken off and `received` stays, so
  // duplicates cannot complete a message early.
  if (slot) {
    entry.bytes -= slot->size();
    store.bytes -= slot->size();
  } else {
    ++entry.received;
  }
  entry.bytes += frame.payload->size();
  store.bytes += frame.payload->size();
  slot = std::move(*frame.payload);
  // Other messages go first, oldest first; if this one alone exceeds the limit, it is dropped too.
  // Erasing other map entries leaves `at` and `entry` valid.
  while (store.bytes > kMaxPartialBytes) {
    const auto other = oldest(store, at);
    if (other == store.entries.end()) {
      drop(store, at);
      return std::nullopt;
    }
    drop(store, other);
  }
  if (entry.received != entry.expected) return std::nullopt;

  std::string joined;
  joined.reserve(entry.bytes);
  // Every slot is filled here, since `received` grows only when an empty slot is filled; joining
  // by index restores the order whatever the arrival, so seq 1 before seq 0 is fine.
  for (const auto& part : entry.parts) joined += *part;
  // Comes after the join because it destroys the parts. The result keeps the headers of the frame
  // that arrived last.
  drop(store, at);
  frame.payload = std::move(joined);
  return frame;
}

}  // namespace kelvane::bot::feishu
