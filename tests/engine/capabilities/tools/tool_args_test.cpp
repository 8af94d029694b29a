/*
 * Checks the reader that tool calls use to pull typed fields out of JSON argument text. The local
 * `read` helper parses a text once, pulls three fields through getters of different strictness,
 * then turns the reader's collected state into a `Result`. Two case tables run through that
 * helper, one for accepted texts and one for exact error messages. The remaining tests call
 * `ToolArgs` directly, for parsing without a positional form and for nested objects that report
 * errors under their own path.
 */
#include "engine/capabilities/tools/tool_args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vintrel::tools {
namespace {

// An absent key, a JSON null and, for `offset`, a blank string end up as the same nullopt here.
struct Read {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> timeout;
};

// Reads the arguments the way a tool with a required text, a lenient count and a strict unsigned
// integer would; the error is the reader's message.
Result<Read, std::string> read(std::string_view text) {
  // The order of this list is the positional order: `["a", "5", 60]` gives path "a", offset 5 and
  // timeout 60. Reordering it changes what an array means.
  auto args = ToolArgs::parse(text, {"path", "offset", "timeout"});
  if (!args) return Err(args.error());
  Read read;
  read.path = args->required<std::string>("path");
  read.offset = args->count("offset");
  read.timeout = args->optional<std::uint64_t>("timeout");
  // The getters return plain values, so a fault shows up here and not at the call that met it.
  // Checking once after the last getter is enough because the first fault is kept.
  if (auto status = args->status(); !status) return Err(status.error());
  return read;
}

TEST(ToolArgsTest, ReadsObjectsAndThePositionalForm) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view path;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> timeout;
  };
  const Case cases[] = {
      {"object", R"({"path":"a","offset":3,"timeout":9})", "a", 3, 9},
      {"unknown keys ignored", R"({"path":"a","extra":[1,2]})", "a", std::nullopt, std::nullopt},
      {"null counts as absent", R"({"path":"a","offset":null,"timeout":null})", "a", std::nullopt,
       std::nullopt},
      {"lenient count forms", R"({"path":"a","offset":" +12 "})", "a", 12, std::nullopt},
      {"integral float count", R"({"path":"a","offset":7.0})", "a", 7, std::nullopt},
      {"blank string count", R"({"path":"a","offset":"  "})", "a", std::nullopt, std::nullopt},
      {"positional, all fields", R"(["a", "5", 60])", "a", 5, 60},
      {"positional, trailing fields absent", R"(["a"])", "a", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = read(c.text);
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->path, c.path);
    EXPECT_EQ(args->offset, c.offset);
    EXPECT_EQ(args->timeout, c.timeout);
  }
}

TEST(ToolArgsTest, ReportsTheFirstFaultWithItsFieldOrPosition) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  };
  // The last row holds several faults, but `read` asks for `path` first, so its absence is what
  // gets reported. Changing the getter order in `read` would change that message.
  const Case cases[] = {
      {"duplicate key", R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
      {"not JSON", "{\"path\":", ""},
      {"missing required", R"({"offset":1})", "missing field `path` at $"},
      {"wrong type", R"({"path":7})", "invalid type at $.path: expected a string, found integer"},
      {"not an object", R"("a")", "invalid type at $: expected an object, found string"},
      {"positional too long", R"(["a",1,2,3])",
       "invalid length 4 at $: expected at most 3 elements"},
      {"fractional count", R"({"path":"a","offset":1.5})",
       "fractional value not allowed at $.offset"},
      {"negative count", R"({"path":"a","offset":-1})",
       "negative or non-finite value not allowed at $.offset"},
      {"count of another type", R"({"path":"a","offset":true})",
       "data did not match any variant of untagged enum Num at $.offset"},
      {"strict integer refuses a float", R"({"path":"a","timeout":1.0})",
       "invalid type at $.timeout: expected an unsigned 64-bit integer, found number"},
      {"strict integer refuses a negative", R"({"path":"a","timeout":-5})",
       "number out of range at $.timeout: expected an unsigned 64-bit integer"},
      {"first fault wins", R"({"offset":"x","timeout":"y"})", "missing field `path` at $"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = read(c.text);
    ASSERT_FALSE(args);
    // An empty expected error means that the call must fail but its wording is left open, as for
    // the malformed JSON row.
    if (!c.error.empty()) {
      EXPECT_EQ(args.error(), c.error);
    }
  }
}

TEST(ToolArgsTest, RefusesArraysWhenTheToolHasNoPositionalForm) {
  // Without a field list there is no order to map elements to, so the same `["a"]` accepted above
  // is refused.
  const auto args = ToolArgs::parse(R"(["a"])");
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error(), "invalid type at $: expected an object, found array");
}

TEST(ToolArgsTest, ReadsNestedObjectsWithTheirOwnPath) {
  auto args = ToolArgs::parse(R"({"ranges":[{"offset":"3"},{"limit":2.5}]})");
  ASSERT_TRUE(args);
  const auto ranges = args->required<json::Json>("ranges");
  // Confirms that `ranges` was read without a fault before the code below indexes into it.
  ASSERT_TRUE(args->ok());

  auto first = ToolArgs::nested(ranges[0], json::element_path("$.ranges", 0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->count("offset"), 3u);
  EXPECT_EQ(first->count("limit"), std::nullopt);
  // A missing `limit` is no fault, so the reader stays ok after returning nullopt.
  EXPECT_TRUE(first->ok());

  auto second = ToolArgs::nested(ranges[1], json::element_path("$.ranges", 1));
  ASSERT_TRUE(second);
  // 2.5 yields nullopt just as a missing key does; the status on the next line is what tells the
  // two apart.
  EXPECT_EQ(second->count("limit"), std::nullopt);
  EXPECT_EQ(second->status().error(), "fractional value not allowed at $.ranges[1].limit");

  EXPECT_EQ(ToolArgs::nested(json::Json(5), "$.ranges[2]").error(),
            "invalid type at $.ranges[2]: expected an object, found integer");
}

}  // namespace
}  // namespace vintrel::tools
