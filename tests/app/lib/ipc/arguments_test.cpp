/*
 * Checks how a JSON payload turns into typed command arguments. parse_payload builds the value,
 * read_argument checks one member against its ArgSpec, and Arguments::read does so for a whole
 * CommandSpec, adding the argument and command names to the error. Callers then take values out
 * with get, find or decode. A record with unknown content still passes the read step and is
 * refused only at decode, with the same frame around the error. Reading moves values out of the
 * payload, so a member should be read once.
 */
#include "app/lib/ipc/arguments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/ipc/catalogue.h"
#include "app/lib/ipc/payload_json.h"
#include "engine/toolkit/json.h"

namespace kelvane::ipc {
namespace {

using vintrel::json::Json;

// A text that does not parse fails the test but still yields a default Json, since ASSERT macros
// cannot be used in a function that returns a value.
Json parsed(std::string_view text) {
  auto value = parse_payload(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(value).value() : Json();
}

// Hands out the real catalogue row, so the argument order and types declared there take part in
// the tests that use it.
const CommandSpec& spec(std::string_view name) {
  const CommandSpec* found = find_command(name);
  EXPECT_NE(found, nullptr) << name;
  return *found;
}

// The reader's text (without the "invalid args" frame) for one member `x` of each type; empty
// `error` means the value is accepted.
TEST(ArgumentsTest, EachTypeAcceptsItsJsonFormAndRefusesOthers) {
  struct Case {
    std::string_view name;
    ArgType type;
    bool optional;
    std::string_view payload;
    std::string_view error;
  };
  // Two kinds of refusal are kept apart. An integer that does not fit is "out of range", such as
  // 65536 for U16, one above the top value 65535, or -1 for U64. A value of another form is an
  // "invalid type", and for integer types that includes 1.0 and -0, which count as plain numbers.
  // A failing list element is named by its index, so the second element of x is x[1].
  const Case cases[] = {
      {"text", ArgType::Text, false, R"({"x":"a"})", ""},
      {"text refuses a number", ArgType::Text, false, R"({"x":1})",
       "invalid type at x: expected a string, found integer"},
      {"required text refuses null", ArgType::Text, false, R"({"x":null})",
       "invalid type at x: expected a string, found null"},
      {"bool", ArgType::Bool, false, R"({"x":true})", ""},
      {"bool refuses a string", ArgType::Bool, false, R"({"x":"true"})",
       "invalid type at x: expected a boolean, found string"},
      {"u16 top", ArgType::U16, false, R"({"x":65535})", ""},
      {"u16 over", ArgType::U16, false, R"({"x":65536})",
       "number out of range at x: expected an unsigned 16-bit integer"},
      {"u32 over", ArgType::U32, false, R"({"x":4294967296})",
       "number out of range at x: expected an unsigned 32-bit integer"},
      {"u64 top", ArgType::U64, false, R"({"x":18446744073709551615})", ""},
      {"u64 negative", ArgType::U64, false, R"({"x":-1})",
       "number out of range at x: expected an unsigned 64-bit integer"},
      {"u64 zero", ArgType::U64, false, R"({"x":0})", ""},
      {"u64 refuses negative zero", ArgType::U64, false, R"({"x":-0})",
       "invalid type at x: expected an unsigned 64-bit integer, found number"},
      {"u64 refuses a fraction", ArgType::U64, false, R"({"x":1.0})",
       "invalid type at x: expected an unsigned 64-bit integer, found number"},
      {"i64 negative", ArgType::I64, false, R"({"x":-9223372036854775808})", ""},
      {"i64 over", ArgType::I64, false, R"({"x":9223372036854775808})",
       "number out of range at x: expected a 64-bit integer"},
      {"i64 refuses negative zero", ArgType::I64, false, R"({"x":-0})",
       "invalid type at x: expected a 64-bit integer, found number"},
      {"i64 refuses digits in a string", ArgType::I64, false, R"({"x":"5"})",
       "invalid type at x: expected a 64-bit integer, found string"},
      {"number integer", ArgType::Number, false, R"({"x":3})", ""},
      {"number fraction", ArgType::Number, false, R"({"x":-2.5e3})", ""},
      {"number refuses a string", ArgType::Number, false, R"({"x":"3"})",
       "invalid type at x: expected a number, found string"},
      {"text list", ArgType::TextList, false, R"({"x":["a","b"]})", ""},
      {"text list element", ArgType::TextList, false, R"({"x":["a",2]})",
       "invalid type at x[1]: expected a string, found integer"},
      {"record list must be an array", ArgType::RecordList, false, R"({"x":{}})",
       "invalid type at x: expected an array, found object"},
      {"record takes its owner's form", ArgType::Record, false, R"({"x":"plan"})", ""},
      {"json takes null", ArgType::Json, false, R"({"x":null})", ""},
      {"optional absent", ArgType::U64, true, R"({})", ""},
      {"optional null", ArgType::Text, true, R"({"x":null})", ""},
      {"optional present is checked", ArgType::Text, true, R"({"x":false})",
       "invalid type at x: expected a string, found boolean"},
      {"required absent", ArgType::Bool, false, R"({"y":true})",
       "command cmd missing required key x"},
      {"key case matters", ArgType::Text, false, R"({"X":"a"})",
       "command cmd missing required key x"},
      {"payload that is not an object has no members", ArgType::Text, false, R"(["x"])",
       "command cmd missing required key x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Only a Record row gets a record name; it does not affect the outcome here, because
    // read_argument takes the value without knowing how Mode is decoded.
    const ArgSpec arg{"x", c.type, c.optional, c.type == ArgType::Record ? "Mode" : ""};
    Payload payload = parsed(c.payload);
    // Called directly, so the error is the bare text; the frame around it is added by
    // Arguments::read.
    auto value = read_argument("cmd", arg, payload);
    if (c.error.empty()) {
      EXPECT_TRUE(value) << (value ? "" : value.error());
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), c.error);
    }
  }
}

TEST(ArgumentsTest, ABytesPayloadHasNoArguments) {
  Payload payload = RawBody{"\x89PNG"};
  // An absent optional key is fine in a JSON payload, but a bytes body has no keys to be absent,
  // so the optional argument is refused with the same text as the required one.
  for (const bool optional : {false, true}) {
    auto value =
        read_argument("session_load", ArgSpec{"sessionId", ArgType::Text, optional}, payload);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(),
              "command session_load expected a value for key sessionId but the IPC call used a "
              "bytes payload");
  }
}

TEST(ArgumentsTest, NegativeZeroStaysANumberWithItsSign) {
  Payload payload = parsed(R"({"x":-0,"y":[{"z":-0}],"w":0})");
  auto x = read_argument("cmd", ArgSpec{"x", ArgType::Number}, payload);
  ASSERT_TRUE(x);
  // An integer cannot hold the sign of -0, so the value has to arrive as a double.
  ASSERT_TRUE(std::holds_alternative<double>(*x));
  EXPECT_EQ(std::get<double>(*x), 0.0);
  // 0.0 and -0.0 compare equal, so the line above would pass even with the sign lost; only signbit
  // tells them apart.
  EXPECT_TRUE(std::signbit(std::get<double>(*x)));
  // This value never went through read_argument, so it shows that parse_payload itself keeps the
  // sign, also inside arrays and objects.
  const Json& nested = std::get<Json>(payload)["y"][0]["z"];
  EXPECT_TRUE(nested.is_number_float());
  EXPECT_TRUE(std::signbit(nested.get<double>()));
  // A plain zero stays the unsigned integer it was written as.
  auto w = read_argument("cmd", ArgSpec{"w", ArgType::U64}, payload);
  ASSERT_TRUE(w);
  EXPECT_EQ(std::get<std::uint64_t>(*w), 0U);
}

TEST(ArgumentsTest, PayloadWithARepeatedKeyIsRefused) {
  auto payload = parse_payload(R"({"query":"a","query":"b"})");
  // The refusal comes from parsing, before any command or argument is looked up, so no handler
  // ever has to choose between the two values.
  ASSERT_FALSE(payload);
  EXPECT_NE(payload.error().find("duplicate field `query`"), std::string::npos) << payload.error();
}

TEST(ArgumentsTest, SessionSearchReadsItsOptionalLimit) {
  struct Case {
    std::string_view name;
    std::string_view payload;
    std::string_view error;
    std::optional<std::int64_t> limit;
  };
  // An absent limit and a null one read the same, and the unknown key `extra` is ignored. The last
  // row has two faults, a missing query and a limit of the wrong type; query stands before limit
  // in the catalogue row, so it is the one reported.
  const Case cases[] = {
      {"without limit", R"({"query":"q"})", "", std::nullopt},
      {"limit null", R"({"query":"q","limit":null})", "", std::nullopt},
      {"limit given", R"({"query":"q","limit":5,"extra":[1]})", "", 5},
      {"limit as digits", R"({"query":"q","limit":"5"})",
       "invalid args `limit` for command `session_search`: invalid type at limit: expected a "
       "64-bit integer, found string",
       std::nullopt},
      {"only the first failure is named", R"({"limit":"5"})",
       "invalid args `query` for command `session_search`: command session_search missing "
       "required key query",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Payload payload = parsed(c.payload);
    auto args = Arguments::read(spec("session_search"), payload);
    if (!c.error.empty()) {
      ASSERT_FALSE(args);
      EXPECT_EQ(args.error(), c.error);
      continue;
    }
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->get<std::string>("query"), "q");
    // find answers with a null pointer when an optional argument has no value, so it suits limit,
    // while the required query can be taken with get.
    const std::int64_t* limit = args->find<std::int64_t>("limit");
    EXPECT_EQ(limit != nullptr, c.limit.has_value());
    if (limit != nullptr) {
      EXPECT_EQ(*limit, *c.limit);
    }
    EXPECT_FALSE(args->has("workingDir"));
  }
}

TEST(ArgumentsTest, ValuesAreMovedOutOfThePayload) {
  Payload payload = parsed(R"({"sessionId":"s1","workingDir":"/w","messages":[{"role":"user"}]})");
  auto args = Arguments::read(spec("agent_start"), payload);
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->get<std::string>("sessionId"), "s1");
  EXPECT_EQ(args->get<Json>("messages"), Json::parse(R"([{"role":"user"}])"));
  EXPECT_EQ(args->find<Json>("images"), nullptr);
  // The key remains but its value has been moved into args, leaving null. A second read of this
  // payload would therefore find null where the messages were.
  EXPECT_TRUE(std::get<Json>(payload)["messages"].is_null());
}

struct Mode {
  std::string name;
};

}  // namespace
}  // namespace kelvane::ipc

// A specialization must be declared in a namespace that encloses the template, here the global
// one, so the namespaces above are closed first and reopened afterwards. It also has to come
// before the first use of decode<Mode>, which would otherwise pick the general template.
template <>
struct vintrel::json::Decoder<kelvane::ipc::Mode> {
  static vintrel::Result<kelvane::ipc::Mode, JsonError> decode(const Json& value,
                                                               std::string_view path) {
    // The type is checked first, so get<std::string> below runs only on a string. The path goes
    // into the message: "loose" under permissionMode gives "unknown mode at permissionMode".
    if (!value.is_string() || (value != "plan" && value != "default")) {
      return vintrel::Err(JsonError{"unknown mode at " + std::string(path)});
    }
    return kelvane::ipc::Mode{value.get<std::string>()};
  }
};

namespace kelvane::ipc {
namespace {

TEST(ArgumentsTest, ARecordIsDecodedByItsOwnersDecoderWithTheSameFrame) {
  Payload good = parsed(R"({"workingDir":"/w","permissionMode":"plan"})");
  auto args = Arguments::read(spec("session_create_project"), good);
  ASSERT_TRUE(args) << args.error();
  auto mode = args->decode<Mode>("permissionMode");
  ASSERT_TRUE(mode) << mode.error();
  EXPECT_EQ(mode->name, "plan");

  Payload bad = parsed(R"({"workingDir":"/w","permissionMode":"loose"})");
  auto read = Arguments::read(spec("session_create_project"), bad);
  // Reading succeeds although "loose" is no valid mode, because the content of a record is judged
  // only when it is decoded.
  ASSERT_TRUE(read) << read.error();
  auto refused = read->decode<Mode>("permissionMode");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `permissionMode` for command `session_create_project`: unknown mode at "
            "permissionMode");
}

}  // namespace
}  // namespace kelvane::ipc
