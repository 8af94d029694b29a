/*
 * Exercises reading JSON text, writing it back and decoding values into C++ types. Text goes
 * through the strict reader, which gives a value or an error message with a position, or through
 * the lenient one, which answers a failure with a discarded value. The decoding tests start from
 * values already parsed and expect messages that carry the caller's path, such as `$.n`, in place
 * of a text position. Messages are mostly compared whole, so a change of wording in the library
 * breaks these tests.
 */
#include "engine/toolkit/json.h"
#include "engine/toolkit/json_duplicates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vintrel::json {
namespace {

TEST(JsonParseStrictTest, RefusesRepeatedKeysAtAnyDepth) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"top level", R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {"nested", "{\"x\":{\"b\":1,\n\"b\":2}}", "duplicate field `b` at line 2 column 3"},
      {"inside an array", R"([{"k":1},{"k":1,"k":2}])", "duplicate field `k` at line 1 column 19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

TEST(JsonDuplicateKeysTest, NamesTheObjectOfEveryRepetition) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<std::string> paths;
  };
  // A path names the object that holds the repetition, not the key, with `$` for the root and
  // array positions counted from zero. Three uses of `k` in one object still give one entry. The
  // first number in `[1,{"x":1}]` and the sibling members check that leaving an array or object
  // restores the path.
  const Case cases[] = {
      {"none", R"({"a":[{"k":1},{"k":2}]})", {}},
      {"top level", R"({"a":1,"a":2})", {"$"}},
      {"in a member after an array",
       R"({"m":[1,{"x":1}],"goal":{"s":1,"e":{"t":1,"t":2}}})",
       {"$.goal.e"}},
      {"in an element", R"({"m":[{"k":1},{"k":1,"k":2}]})", {"$.m[1]"}},
      {"one entry per key and object, several objects",
       R"({"m":[{"k":1,"k":2,"k":3}],"g":{"a":1,"a":2}})",
       {"$.m[0]", "$.g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (const DuplicateKey& repeated : duplicate_keys(c.text)) {
      paths.push_back(repeated.object_path);
    }
    EXPECT_EQ(paths, c.paths);
  }
  // The error is the one the strict parser gives for the first repetition.
  const auto found = duplicate_keys("{\"x\":{\"b\":1,\n\"b\":2}}");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].error, parse_strict("{\"x\":{\"b\":1,\n\"b\":2}}").error());
}

TEST(JsonParseStrictTest, SameKeyInSiblingObjectsIsFine) {
  const auto parsed = parse_strict(R"([{"k":1},{"k":2,"j":{"k":3}}])");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ((*parsed)[1]["j"]["k"], 3);
}

TEST(JsonParseStrictTest, SyntaxErrorsNameThePosition) {
  const auto parsed = parse_strict("{\"a\": tru}");
  ASSERT_FALSE(parsed);
  // Column 10 is the closing brace, the first character that cannot continue `tru`, and not column
  // 7 where the token starts.
  EXPECT_NE(parsed.error().message.find("line 1, column 10"), std::string::npos)
      << parsed.error().message;
  EXPECT_FALSE(parse_strict(""));
  EXPECT_FALSE(parse_strict("{} trailing"));
}

TEST(JsonParseStrictTest, SyntaxErrorsQuoteAtMost200BytesOfTheText) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string quoted;
  };
  // Long enough that a message quoting the whole text would be far over the size limit checked
  // below.
  const std::string rest(70'000, 'x');
  // The limit counts the opening quote of the string: one quote and 199 `x` make 200 bytes. In the
  // last case the quote and 197 `a` make 198, and the three-byte character would end at 201, so it
  // is left out whole and the quotation stops at 198.
  const Case cases[] = {
      {"a short token whole", "{\"a\": tru}", "tru}"},
      {"a string left open", "{\"a\":\"" + rest, "last read: '\"" + std::string(199, 'x')},
      {"never half a character", "[\"" + std::string(197, 'a') + "\xE2\x82\xAC" + rest,
       "last read: '\"" + std::string(197, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed);
    const std::string& message = parsed.error().message;
    // The closing apostrophe is part of the check: without it, a longer quotation could not be
    // told from one that ends at the right byte.
    EXPECT_TRUE(message.ends_with(c.quoted + "'")) << message;
    EXPECT_LT(message.size(), 400u) << message.size();
  }
}

// Arrays `depth` deep, with an object at the bottom.
std::string nested(std::size_t depth) {
  // The object counts as one level, hence one array fewer than `depth`: 1 gives `{}` and 3 gives
  // `[[{}]]`. `depth` must be at least 1, because 0 would wrap around in the unsigned subtraction.
  return std::string(depth - 1, '[') + "{}" + std::string(depth - 1, ']');
}

TEST(JsonParseStrictTest, RefusesNestingDeeperThanTheLimit) {
  EXPECT_TRUE(parse_strict(nested(kMaxDepth)));
  const auto deep = parse_strict(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  // With 513 levels the text opens with 512 brackets, so the brace at column 513 is the first
  // character past the limit.
  EXPECT_EQ(deep.error().message, "nesting deeper than 512 levels at line 1 column 513");
  // Deep enough to overflow the stack of anything that copied or wrote the value.
  EXPECT_FALSE(parse_strict(nested(200'000)));
  EXPECT_FALSE(parse_strict("{\"a\":" + nested(200'000) + "}"));
}

TEST(JsonParseOrDiscardedTest, GivesTheValueOrADiscardedOne) {
  // The lenient reader takes the text the strict one refuses and keeps the last value of the
  // repeated key.
  EXPECT_EQ(parse_or_discarded(R"({"a":1,"a":2})"), Json({{"a", 2}}));
  EXPECT_EQ(parse_or_discarded(" [1] "), Json::array({1}));
  EXPECT_TRUE(parse_or_discarded(nested(kMaxDepth)).is_array());
  for (const std::string& text : {std::string("{\"a\": tru}"), std::string(), std::string("[1] x"),
                                  nested(kMaxDepth + 1), nested(200'000)}) {
    // Cut to 20 characters, since the deepest text is about 400,000 characters long and would
    // flood the failure output.
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_TRUE(parse_or_discarded(text).is_discarded());
  }
}

// Objects past the size where the reader starts indexing keys must read exactly like small ones:
// members in text order, repeats refused by the strict reader and the last value kept (at the
// first position) by the lenient one.
TEST(JsonParseTest, LargeObjectsKeepOrderAndTheRulesForRepeatedKeys) {
  // Keys count down while values count up, so a reader that sorted its keys would be caught. Three
  // members give `{"k3":0,"k2":1,"k1":2,` followed by the tail. The tail must not be empty,
  // because a comma comes after the last generated member.
  const auto object_text = [](std::size_t members, std::string_view tail) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) {
      text += "\"k" + std::to_string(members - i) + "\":" + std::to_string(i) + ",";
    }
    text += tail;
    text += "}";
    return text;
  };
  for (const std::size_t members :
       {std::size_t{3}, std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{40'000}}) {
    SCOPED_TRACE(members);
    const auto plain = parse_strict(object_text(members, R"("last":{"x":[1,{"y":null}]})"));
    ASSERT_TRUE(plain) << plain.error().message;
    ASSERT_EQ(plain->size(), members + 1);
    std::size_t index = 0;
    for (const auto& [key, value] : plain->items()) {
      if (index < members) {
        EXPECT_EQ(key, "k" + std::to_string(members - index));
        EXPECT_EQ(value, Json(index));
      }
      ++index;
    }
    EXPECT_EQ(dump(plain->back()), R"({"x":[1,{"y":null}]})");
    const std::string plain_text = object_text(members, R"("last":{"x":[1,{"y":null}]})");
    EXPECT_EQ(parse_or_discarded(plain_text), *plain);
    // Comparing with the source text works because it is written without spaces, as `dump` writes
    // it; a member lost or moved would show here.
    EXPECT_EQ(dump(*plain), plain_text);

    // The first key repeated at the end: refused, or kept in its place with the last value.
    const std::string repeated =
        object_text(members, "\"k" + std::to_string(members) + "\":\"new\"");
    const auto strict = parse_strict(repeated);
    ASSERT_FALSE(strict);
    EXPECT_TRUE(strict.error().message.starts_with("duplicate field `k" + std::to_string(members) +
                                                   "` at line 1 column "))
        << strict.error().message;
    const Json lenient = parse_or_discarded(repeated);
    ASSERT_TRUE(lenient.is_object());
    ASSERT_EQ(lenient.size(), members);
    EXPECT_EQ(lenient.begin().key(), "k" + std::to_string(members));
    EXPECT_EQ(lenient.begin().value(), "new");
    // `k1` is generated last, with value `members - 1`. Looking it up after the repeat was merged
    // shows that replacing the first member left the others reachable.
    EXPECT_EQ(lenient.find("k1").value(), Json(members - 1));
  }
}

TEST(JsonDumpTest, KeepsInsertionOrderAndUtf8) {
  Json object = Json::object();
  object["zeta"] = 1;
  object["alpha"] = "中文";
  object["mid"] = nullptr;
  EXPECT_EQ(dump(object), R"({"zeta":1,"alpha":"中文","mid":null})");
}

TEST(JsonDumpTest, ReplacesInvalidUtf8InsteadOfFailing) {
  // The literal is split because a hex escape takes as many hex digits as follow, so `b` would
  // otherwise become part of `\xFF`. The invalid byte comes out as the three bytes of U+FFFD.
  EXPECT_EQ(dump(Json(std::string("a\xFF"
                                  "b"))),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JsonF32Test, WritesTheShortestSinglePrecisionForm) {
  struct Case {
    float value;
    std::string_view text;
  };
  const Case cases[] = {{0.1f, "0.1"}, {0.78125f, "0.78125"},       {1.0f, "1.0"},
                        {0.0f, "0.0"}, {0.33333334f, "0.33333334"}, {1e-7f, "1e-07"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dump(from_f32(c.value)), c.text);
    // A float widened directly to double would print as 0.10000000149011612 for 0.1f. The short
    // form is a different double, so this checks that narrowing it gives back the very same float.
    EXPECT_EQ(static_cast<float>(from_f32(c.value).get<double>()), c.value);
  }
}

TEST(JsonDecodeTest, IntegersMustFitTheirType) {
  EXPECT_EQ(*decode<std::uint32_t>(Json(4294967295u), "$.n"), 4294967295u);
  EXPECT_EQ(decode<std::uint32_t>(Json(4294967296u), "$.n").error().message,
            "number out of range at $.n: expected an unsigned 32-bit integer");
  EXPECT_EQ(decode<std::uint32_t>(Json(-1), "$.n").error().message,
            "number out of range at $.n: expected an unsigned 32-bit integer");
  // A float is refused for its type even when its value is whole, so 1.0 gives a type error and
  // not a range error.
  EXPECT_EQ(decode<std::uint8_t>(Json(1.0), "$.n").error().message,
            "invalid type at $.n: expected an unsigned 8-bit integer, found number");
  EXPECT_EQ(*decode<std::int64_t>(Json(-5), "$.n"), -5);
}

TEST(JsonDecodeTest, VectorErrorsNameTheElement) {
  const Json list = Json::array({"a", 2, "c"});
  const auto decoded = decode<std::vector<std::string>>(list, "$.names");
  ASSERT_FALSE(decoded);
  // The element's index is added to the path the caller passed, and decoding gives no partial
  // vector.
  EXPECT_EQ(decoded.error().message,
            "invalid type at $.names[1]: expected a string, found integer");
}

struct Point {
  int x = 0;
  std::optional<int> label;
  bool visible = true;
};

// The reads do not return early on a fault. The reader remembers it, and `finish` gives either the
// point or that error, so the result must come from `finish` and not from `p` itself.
Result<Point, JsonError> read_point(const Json& value) {
  ObjectReader object(value, "$.point");
  Point p;
  p.x = object.required<int>("x");
  p.label = object.optional<int>("label");
  p.visible = object.value_or<bool>("visible", true);
  return object.finish(p);
}

TEST(ObjectReaderTest, ReadsRequiredOptionalAndDefaultedMembers) {
  const auto full = read_point(Json::parse(R"({"x":3,"label":7,"visible":false,"extra":1})"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->x, 3);
  EXPECT_EQ(full->label, 7);
  EXPECT_FALSE(full->visible);

  // For an optional member, null means the same as leaving it out. The defaulted member is absent
  // here, so it takes the fallback.
  const auto sparse = read_point(Json::parse(R"({"x":3,"label":null})"));
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->label, std::nullopt);
  EXPECT_TRUE(sparse->visible);
}

TEST(ObjectReaderTest, ReportsTheFirstFault) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  };
  // The first fault is the first in the order of the reads, not of the text: `{"label":"a"}` has a
  // label of the wrong type, yet the missing `x` is reported because it is read first. A defaulted
  // member accepts absence but not null.
  const Case cases[] = {
      {"missing", R"({"label":1})", "missing field `x` at $.point"},
      {"wrong type", R"({"x":"3"})",
       "invalid type at $.point.x: expected a 32-bit integer, found string"},
      {"null for a defaulted member", R"({"x":1,"visible":null})",
       "invalid type at $.point.visible: expected a boolean, found null"},
      {"first of two faults", R"({"label":"a"})", "missing field `x` at $.point"},
      {"not an object", "[1]", "invalid type at $.point: expected an object, found array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto point = read_point(Json::parse(c.text));
    ASSERT_FALSE(point);
    EXPECT_EQ(point.error().message, c.error);
  }
}

}  // namespace
}  // namespace vintrel::json
