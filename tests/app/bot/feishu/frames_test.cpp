// The long connection's frames: our encoding against protobufjs (run by node from the same
// pbbp2.proto), the ping frame, the service id of the gateway URL, and payload reassembly.
#include "app/bot/feishu/frames.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/toolkit/base64.h"
#include "engine/toolkit/json.h"
#include "tests/support/child_program.h"
#include "tests/support/test_paths.h"

namespace kelvane::bot::feishu {
namespace {

using vintrel::json::Json;

// Runs the protobufjs peer over the request lines; its answer lines.
std::vector<std::string> peer(const std::vector<Json>& requests) {
  // Both prerequisites are EXPECT checks, so a machine that lacks node and protobufjs reports the
  // two together. Without node the function returns an empty list, and the caller's ASSERT on the
  // number of answers ends the test there.
  const auto node = kelvane::testing::find_program("node");
  EXPECT_TRUE(node) << "node is not on PATH (run scripts/setup)";
  EXPECT_TRUE(
      std::filesystem::exists(std::filesystem::path(test_paths::kProtobufjsDir) / "protobufjs"))
      << "protobufjs is not installed in " << test_paths::kProtobufjsDir << " (run scripts/setup)";
  if (!node) return {};
  std::string input;
  // One request per line, because an answer is matched to its request by line position alone.
  for (const Json& request : requests) input += vintrel::json::dump(request) + "\n";
  // The whole batch goes through a single node process. The program is named by the path found
  // above, so starting it does not depend on the short PATH handed to the child.
  const auto result = kelvane::testing::run_program(
      {node->string(), test_paths::kFeishuPeer, test_paths::kProtobufjsDir,
       test_paths::kPbbp2Proto},
      {"PATH=/usr/bin:/bin"}, input, std::filesystem::temp_directory_path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> lines;
  std::size_t at = 0;
  // Splits at newlines without adding an empty entry for a final one: a, newline, b, newline gives
  // two lines. A last line with no newline is kept as well, because substr stops at the end of the
  // string when end is npos.
  while (at < result.out.size()) {
    const std::size_t end = result.out.find('\n', at);
    lines.push_back(result.out.substr(at, end - at));
    at = end == std::string::npos ? result.out.size() : end + 1;
  }
  return lines;
}

// Text that is not base64 fails the test but still yields an empty string, so the caller goes on
// to its comparisons instead of reading an empty optional.
std::string bytes_of(std::string_view base64) {
  auto decoded = vintrel::base64::decode(base64);
  EXPECT_TRUE(decoded);
  return decoded ? *decoded : std::string();
}

struct FrameCase {
  const char* name;
  Frame frame;
};

std::vector<FrameCase> frame_cases() {
  // The seq_id is 2^64 - 1, the largest value its type holds. The payload has a NUL and a 0xff
  // byte, so its length is given: seven bytes of JSON text plus those two make 9. The second
  // "type" header shows that headers are an ordered list that may repeat a key, and not a map.
  Frame full{.seq_id = 18446744073709551615ULL,
             .log_id = 42,
             .service = -7,
             .method = kDataFrame,
             .headers = {{"type", "event"},
                         {"message_id", "m1"},
                         {"sum", "2"},
                         {"seq", "1"},
                         {"type", "second"}},
             .payload_encoding = "json",
             .payload_type = "text",
             .payload = std::string("{\"a\":1}\0\xff", 9),
             .log_id_new = "log-9"};
  // Mixes optionals that are set but hold nothing (payload_encoding, payload) with optionals that
  // are not set (payload_type, log_id_new). An encoder that treats the two alike fails the byte
  // comparison.
  Frame empty_optionals{.seq_id = 0,
                        .log_id = 0,
                        .service = 3,
                        .method = kControlFrame,
                        .headers = {},
                        .payload_encoding = "",
                        .payload_type = {},
                        .payload = std::string(),
                        .log_id_new = {}};
  // 2147483647 is the largest 32-bit signed service id; together with the -7 above it covers both
  // signs.
  return {{"ping", build_ping_frame(2147483647)},
          {"every field", full},
          {"present but empty optionals", empty_optionals},
          {"all zero", Frame{}}};
}

// The form in which a frame is sent to the peer, and also the expected value for what the peer
// decodes. The key names here must therefore match those the peer script reads and writes.
Json to_peer_json(const Frame& frame) {
  Json out = Json::object();
  // The two 64-bit numbers travel as decimal strings. A JavaScript number is exact for integers
  // only up to 2^53, so 2^64 - 1 would be rounded on the way.
  out["seq_id"] = std::to_string(frame.seq_id);
  out["log_id"] = std::to_string(frame.log_id);
  out["service"] = frame.service;
  out["method"] = frame.method;
  Json headers = Json::array();
  // An array of key and value pairs keeps the order and the repeated "type" key; a JSON object
  // keyed by header name would lose one of the two.
  for (const auto& header : frame.headers) {
    headers.push_back(Json{{"key", header.key}, {"value", header.value}});
  }
  out["headers"] = std::move(headers);
  // An optional that is not set leaves its key out altogether, so the test can later compare
  // presence with contains().
  if (frame.payload_encoding) out["payload_encoding"] = *frame.payload_encoding;
  if (frame.payload_type) out["payload_type"] = *frame.payload_type;
  // Base64, because a JSON string cannot carry arbitrary bytes such as the lone 0xff of the "every
  // field" case.
  if (frame.payload) out["payload"] = vintrel::base64::encode(*frame.payload);
  if (frame.log_id_new) out["log_id_new"] = *frame.log_id_new;
  return out;
}

// Frames protobufjs encodes decode to the same frame here, and our encoding of each is byte for
// byte what protobufjs writes and reads back unchanged.
TEST(FeishuFramesTest, FramesRoundTripWithProtobufjs) {
  const auto cases = frame_cases();
  // The encode requests come first and the decode requests after them, in the same case order.
  // With four cases, answers 0 to 3 are protobufjs encodings and answers 4 to 7 are its readings
  // of our bytes, hence the index cases.size() + i below.
  std::vector<Json> requests;
  for (const auto& c : cases)
    requests.push_back(Json{{"op", "encode"}, {"frame", to_peer_json(c.frame)}});
  for (const auto& c : cases) {
    requests.push_back(
        Json{{"op", "decode"}, {"bytes", vintrel::base64::encode(encode_frame(c.frame))}});
  }
  const auto answers = peer(requests);
  // Must stop the test: the loop below indexes answers without further checks, and peer returns a
  // shorter list when node is missing or fails.
  ASSERT_EQ(answers.size(), cases.size() * 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string theirs = bytes_of(answers[i]);
    EXPECT_EQ(decode_frame(theirs), cases[i].frame);
    EXPECT_EQ(encode_frame(cases[i].frame), theirs);
    // An answer that is not a JSON object, for example an error text, ends the test here with the
    // raw line in the message.
    Json back = vintrel::json::parse_or_discarded(answers[cases.size() + i]);
    ASSERT_TRUE(back.is_object()) << answers[cases.size() + i];
    Json expected = to_peer_json(cases[i].frame);
    // protobufjs leaves out zero scalars and an empty header list it did not see set.
    for (const char* key : {"seq_id", "log_id", "service", "method"}) {
      // The default has to have the type of the expected value: the string "0" for seq_id and
      // log_id, the number 0 for service and method. A missing key then equals an expected zero,
      // while a missing nonzero value still fails.
      EXPECT_EQ(back.value(key, Json(expected[key].is_string() ? Json("0") : Json(0))),
                expected[key])
          << key;
    }
    EXPECT_EQ(back.value("headers", Json::array()), expected["headers"]);
    // No default is used for the optionals. Being present is part of their value, so a key that
    // appears on one side only is a failure.
    for (const char* key : {"payload_encoding", "payload_type", "payload", "log_id_new"}) {
      EXPECT_EQ(back.contains(key), expected.contains(key)) << key;
      if (expected.contains(key)) {
        EXPECT_EQ(back[key], expected[key]) << key;
      }
    }
  }
}

// A field key is the field number times 8 plus the wire type. 0x78 is 120, field 15 as a varint;
// 0x18 is 24, field 3 as a varint, which sets the service to 5. In the refused input 0x42 is 66,
// field 8 with a length, and the length says 5 while one byte follows.
TEST(FeishuFramesTest, DecodingSkipsUnknownFieldsAndRefusesMalformedBytes) {
  // Field 15 (varint 1) before the service: skipped.
  const std::string unknown = std::string("\x78\x01\x18\x05", 4);
  auto frame = decode_frame(unknown);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->service, 5);
  EXPECT_EQ(frame->seq_id, 0u);
  // The payload stays unset when the bytes do not have it, unlike seq_id, which reads as 0.
  EXPECT_FALSE(frame->payload);
  // A length that runs past the end.
  EXPECT_FALSE(decode_frame(std::string("\x42\x05\x61", 3)));
}

TEST(FeishuFramesTest, PingFrameHasOnlyItsTypeHeader) {
  const Frame ping = build_ping_frame(-3);
  EXPECT_EQ(ping, (Frame{.seq_id = 0,
                         .log_id = 0,
                         .service = -3,
                         .method = kControlFrame,
                         .headers = {{"type", "ping"}},
                         .payload_encoding = {},
                         .payload_type = {},
                         .payload = {},
                         .log_id_new = {}}));
  // Header names are compared with case, so "Type" is passed over, and the first exact match wins
  // over a later one.
  EXPECT_EQ(header_value({{"Type", "a"}, {"type", "b"}, {"type", "c"}}, "type"), "b");
  EXPECT_EQ(header_value({}, "type"), std::nullopt);
}

TEST(FeishuFramesTest, ServiceIdComesFromTheQuery) {
  struct Case {
    const char* url;
    std::optional<std::int32_t> id;
  };
  // The whole value must be a 32-bit integer, with a sign allowed: 2147483648 is one too many, and
  // "12ab" is refused rather than read as 12. The name must match in full, so "xservice_id" does
  // not count. A second "?" belongs to the value of a. With a repeated name the first one decides,
  // even when it is unreadable and the next would be a number.
  const Case cases[] = {
      {"wss://g.test/ws?device_id=1&service_id=42", 42},
      {"wss://g.test/ws?service_id=-3", -3},
      {"wss://g.test/ws?service_id=+9", 9},
      {"wss://g.test/ws?service_id=2147483648", std::nullopt},
      {"wss://g.test/ws?service_id=", std::nullopt},
      {"wss://g.test/ws?service_id=12ab", std::nullopt},
      {"wss://g.test/ws?xservice_id=5", std::nullopt},
      {"wss://g.test/ws", std::nullopt},
      {"wss://g.test/ws?a=1?service_id=5", std::nullopt},
      {"wss://g.test/ws?service_id=7&service_id=8", 7},
      {"wss://g.test/ws?service_id=x&service_id=8", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_service_id(c.url), c.id);
  }
}

TEST(FeishuFramesTest, ClientConfigPingInterval) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> interval;
  };
  // Two outcomes are kept apart: a JSON object without the member gives 0, while text that is no
  // object, or a member of the wrong type, gives no value.
  const Case cases[] = {
      {R"({"PingInterval":15})", 15},
      {R"({"Other":1})", 0},
      {R"({"PingInterval":"x"})", std::nullopt},
      {"not json", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(client_ping_interval(c.text), c.interval);
  }
}

// An empty id, sum or seq leaves its header out, which is how the cases below ask for a missing
// one. The payload is set in every frame built here, even when empty.
Frame part(std::string_view id, std::string sum, std::string seq, std::string payload) {
  Frame frame;
  frame.method = kDataFrame;
  if (!id.empty()) frame.headers.push_back({"message_id", std::string(id)});
  if (!sum.empty()) frame.headers.push_back({"sum", std::move(sum)});
  if (!seq.empty()) frame.headers.push_back({"seq", std::move(seq)});
  frame.payload = std::move(payload);
  return frame;
}

TEST(FeishuFramesTest, PartsAreJoinedInIndexOrderOnceAllArrive) {
  struct Step {
    Frame frame;
    std::optional<std::string> whole;  // the payload returned, if any
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // part cannot build a frame without a payload, so the optional is cleared afterwards. Its sum of
  // 1 would otherwise make it complete at once.
  Frame no_payload = part("m", "1", "0", "");
  no_payload.payload.reset();
  // Indexes run from 0 to sum - 1, so seq 2 of 2 is refused. A missing, zero or unreadable sum
  // means one part, and then neither the id nor the seq matters: seq 5 without a sum is whole.
  // With two parts the id is required, as nothing else ties them together. In the repeated case x
  // gives way to b, and after three frames two indexes are filled, so the fourth completes "abc".
  const Case cases[] = {
      {"out of order",
       {{part("m", "3", "2", "c"), {}},
        {part("m", "3", "0", "a"), {}},
        {part("m", "3", "1", "b"), "abc"}}},
      {"a repeated part replaces the first and counts once",
       {{part("m", "3", "1", "x"), {}},
        {part("m", "3", "1", "b"), {}},
        {part("m", "3", "0", "a"), {}},
        {part("m", "3", "2", "c"), "abc"}}},
      {"another part count resets the entry",
       {{part("m", "3", "0", "a"), {}},
        {part("m", "3", "1", "b"), {}},
        {part("m", "2", "0", "p"), {}},
        {part("m", "2", "1", "q"), "pq"}}},
      {"no message id", {{part("", "2", "0", "a"), {}}, {part("", "2", "1", "b"), {}}}},
      {"index beyond the count", {{part("m", "2", "2", "a"), {}}}},
      {"no sum is whole", {{part("m", "", "5", "solo"), "solo"}}},
      {"sum 0 counts as 1", {{part("", "0", "", "z"), "z"}}},
      {"unreadable sum counts as 1", {{part("", "two", "", "y"), "y"}}},
      {"no payload", {{no_payload, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One store for the steps of a case, a fresh one for the next, so the shared id "m" does not
    // carry parts over.
    PartialPayloads store;
    for (const Step& step : c.steps) {
      // The time stays the same through the steps, so age plays no part here.
      auto whole = assemble(store, step.frame, vintrel::TimePoint{});
      ASSERT_EQ(whole.has_value(), step.whole.has_value());
      if (whole) {
        EXPECT_EQ(whole->payload, step.whole);
        // The headers returned are those of the frame that completed the message, not of its first
        // part.
        EXPECT_EQ(whole->headers, step.frame.headers);
      }
    }
  }
}

// The part count and the message ids come from the server: a count past the bound is no message
// (2^64 - 1 once sized a vector that threw and stopped the bot), and the store stays bounded by
// entries, by bytes and by age however many messages are begun and never ended.
TEST(FeishuFramesTest, TheStoreOfPartsStaysBounded) {
  const vintrel::TimePoint start{};
  {
    SCOPED_TRACE("hostile part counts");
    PartialPayloads store;
    // The second count is just one over the bound, so together with the accepted count below the
    // limit is pinned exactly. A refused count must leave no entry behind.
    for (const std::string& sum :
         {std::string("18446744073709551615"), std::to_string(kMaxPayloadParts + 1)}) {
      EXPECT_FALSE(assemble(store, part("m", sum, "0", "a"), start));
      EXPECT_TRUE(store.entries.empty());
    }
    const std::string most = std::to_string(kMaxPayloadParts);
    EXPECT_FALSE(assemble(store, part("m", most, "0", "a"), start));
    EXPECT_EQ(store.entries.size(), 1u);
  }
  {
    SCOPED_TRACE("by entries: a new message drops the oldest");
    PartialPayloads store;
    // The loop runs one time more than the bound, at one second intervals, so m0 is the oldest
    // when the last message needs room.
    for (std::size_t i = 0; i <= kMaxPartialMessages; ++i) {
      const auto at = start + std::chrono::seconds(i);
      EXPECT_FALSE(assemble(store, part("m" + std::to_string(i), "2", "0", "a"), at));
    }
    EXPECT_EQ(store.entries.size(), kMaxPartialMessages);
    EXPECT_FALSE(store.entries.contains("m0"));
    const auto late = start + std::chrono::seconds(kMaxPartialMessages);
    // The message after the dropped one is intact: its second part completes "ab". The late part
    // of m0 finds no first part and only begins a new entry.
    const auto kept = assemble(store, part("m1", "2", "1", "b"), late);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->payload, "ab");
    EXPECT_FALSE(assemble(store, part("m0", "2", "1", "b"), late));
  }
  {
    SCOPED_TRACE("by bytes: the oldest others go first, then the message itself");
    PartialPayloads store;
    // Two halves fit within the byte bound. The single "y" then goes over it and pushes out "old".
    // The last half would complete "new", but the message alone would now exceed the bound, so it
    // is dropped and the byte count returns to 0.
    const std::string half(kMaxPartialBytes / 2, 'x');
    EXPECT_FALSE(assemble(store, part("old", "2", "0", half), start));
    EXPECT_FALSE(assemble(store, part("new", "3", "0", half), start + std::chrono::seconds(1)));
    EXPECT_FALSE(assemble(store, part("new", "3", "1", "y"), start + std::chrono::seconds(2)));
    EXPECT_FALSE(store.entries.contains("old"));
    EXPECT_TRUE(store.entries.contains("new"));
    EXPECT_FALSE(assemble(store, part("new", "3", "2", half), start + std::chrono::seconds(3)));
    EXPECT_TRUE(store.entries.empty());
    EXPECT_EQ(store.bytes, 0u);
  }
  {
    SCOPED_TRACE("by age");
    PartialPayloads store;
    EXPECT_FALSE(assemble(store, part("m", "2", "0", "a"), start));
    // An age equal to the timeout already counts as stale. The part of "other" arriving at that
    // moment clears "m", whose second part then cannot complete it.
    const auto stale = start + kPartialMessageTimeout;
    EXPECT_FALSE(assemble(store, part("other", "2", "0", "c"), stale));
    EXPECT_FALSE(assemble(store, part("m", "2", "1", "b"), stale));
    EXPECT_EQ(store.entries.size(), 2u);  // "other", and "m" begun again by its late part
    EXPECT_EQ(store.bytes, 2u);
  }
}

}  // namespace
}  // namespace kelvane::bot::feishu
