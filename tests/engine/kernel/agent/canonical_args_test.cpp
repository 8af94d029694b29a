/*
 * Checks that tool arguments are reduced to one canonical text and that the dedup key pairs this
 * text with the tool's name, so repeated calls match whatever their key order or spacing.
 */
#include "engine/kernel/agent/canonical_args.h"

#include <gtest/gtest.h>

#include <string>

namespace vintrel::kernel {
namespace {

// Text that does not parse, or that repeats a key, comes back unchanged down to its spaces: the
// space after the comma in the repeated-key case survives.
TEST(CanonicalArgsTest, SameArgumentsWrittenDifferentlyGetOneForm) {
  struct Case {
    std::string_view name;
    std::string_view arguments;
    std::string_view expected;
  };
  const Case cases[] = {
      {"keys sorted", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"white space dropped", "{ \"path\" :\n \"a.txt\" }", R"({"path":"a.txt"})"},
      {"nested objects and objects in arrays sorted, arrays kept in order",
       R"({"z":{"y":1,"x":[{"d":1,"c":2},3]},"a":[2,1]})",
       R"({"a":[2,1],"z":{"x":[{"c":2,"d":1},3],"y":1}})"},
      {"a scalar document", " 42 ", "42"},
      {"text that is not JSON stays as it is", "{\"path\": ", "{\"path\": "},
      {"a repeated key leaves the text as it is", R"({"a":1, "a":2})", R"({"a":1, "a":2})"},
      {"the empty text", "", ""},
      {"non-ASCII text kept", R"({"q":"中文"})", R"({"q":"中文"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalize_tool_args(c.arguments), c.expected);
  }
}

// The matching pair has different call ids, so the id is no part of the key. The last pair has
// equal arguments, which leaves the tool name to tell them apart.
TEST(CanonicalArgsTest, TheDedupKeyIsTheToolNameAndTheCanonicalArguments) {
  EXPECT_EQ(tool_call_dedup_key(ToolCall{"c1", "read_file", R"({ "b": 1, "a": 2 })"}),
            (ToolCallDedupKey{"read_file", R"({"a":2,"b":1})"}));
  EXPECT_EQ(tool_call_dedup_key(ToolCall{"c1", "read_file", R"({"a":2,"b":1})"}),
            tool_call_dedup_key(ToolCall{"c2", "read_file", R"({"b":1,  "a":2})"}));
  EXPECT_NE(tool_call_dedup_key(ToolCall{"c1", "read_file", "{}"}),
            tool_call_dedup_key(ToolCall{"c2", "list_dir", "{}"}));
}

}  // namespace
}  // namespace vintrel::kernel
