/*
 * Checks that a boxed Json behaves as a plain value. Comparisons look through the box at the
 * content, so two boxes built apart can be equal. Copying, moving and writing are each followed by
 * a read through the box, since a wrong sharing or emptying shows up there.
 */
#include "engine/toolkit/json_box.h"

#include <gtest/gtest.h>

#include <utility>

#include "engine/toolkit/json.h"

namespace vintrel::json {
namespace {

TEST(JsonBoxTest, HoldsItsValueAndReadsNullWhenEmpty) {
  struct Case {
    std::string_view name;
    Box box;
    Json expected;
  };
  const Case cases[] = {
      {"default", Box(), nullptr},
      {"text", Box("allow"), "allow"},
      {"number", Box(7), 7},
      {"object", Box(Json{{"decision", "deny"}, {"id", 3}}), Json{{"decision", "deny"}, {"id", 3}}},
      {"explicit null", Box(nullptr), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*c.box, c.expected);
    // The right side is a second box built from the expected value, so this passes only if
    // equality compares contents and not addresses.
    EXPECT_EQ(c.box, Box(c.expected));
  }
  EXPECT_EQ(Box(), Box(nullptr)) << "an empty box and a boxed null are the same value";
  EXPECT_NE(Box("a"), Box("b"));
}

TEST(JsonBoxTest, CopiesAreDeepAndMovedFromBoxesReadNull) {
  Box original(Json{{"list", {1, 2}}});
  Box copy = original;
  (*copy)["list"].push_back(3);
  EXPECT_EQ(*original, (Json{{"list", {1, 2}}})) << "a copy shares nothing with its source";

  Box assigned;
  assigned = original;
  EXPECT_EQ(assigned, original);

  Box moved = std::move(original);
  EXPECT_EQ(*moved, (Json{{"list", {1, 2}}}));
  EXPECT_TRUE(original->is_null());  // NOLINT(bugprone-use-after-move): reads as a moved Json does

  // Starts with a value, so the move has to replace one; the copy assignment above went into an
  // empty box.
  Box target("old");
  target = std::move(moved);
  EXPECT_EQ(*target, (Json{{"list", {1, 2}}}));

  Box filled;
  (*filled)["key"] = "value";
  EXPECT_EQ(*filled, (Json{{"key", "value"}})) << "an empty box becomes writable on first use";
}

}  // namespace
}  // namespace vintrel::json
