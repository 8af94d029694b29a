/*
 * Follows text with broken surrogate escapes through the repair of the raw payload, the JSON parse
 * and the mending of the parsed text. Repair leaves markers where lone halves stood; a mender then
 * joins halves across texts, while settling turns the markers of one text straight into
 * replacement characters.
 */
#include "engine/capabilities/provider/wire_json.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/toolkit/json.h"

namespace vintrel::provider {
namespace {

// The `t` member of `payload` after repair, parse and mending; "<unparsable>" when the payload
// still fails.
std::string text_member(std::string_view payload, SurrogateMender& mender) {
  auto parsed = json::parse_strict(repair_surrogate_escapes(payload));
  if (!parsed) return "<unparsable>";
  return mender.mend((*parsed)["t"].get<std::string>());
}

TEST(WireJsonTest, LoneSurrogateEscapesAreRepairedAndPairedAcrossTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::string expected;  // the mended texts joined, with the mender's rest
  };
  const Case cases[] = {
      {"a whole pair is left as it is",
       {R"({"t":"a\ud83c\udf0db"})"},
       "a\U0001F30D"
       "b"},
      {"a pair split across two texts",
       {R"({"t":"a\ud83c"})", R"({"t":"\udf0db"})"},
       "a\U0001F30D"
       "b"},
      {"upper-case hex", {R"({"t":"a\uD83C"})", R"({"t":"\uDF0D"})"}, "a\U0001F30D"},
      {"a lone high half inside a text",
       {R"({"t":"a\ud83cb"})"},
       "a\uFFFD"
       "b"},
      {"a lone low half inside a text",
       {R"({"t":"a\udf0db"})"},
       "a\uFFFD"
       "b"},
      {"a high half that no low half follows",
       {R"({"t":"a\ud83c"})", R"({"t":"b"})"},
       "a\uFFFD"
       "b"},
      {"a high half at the very end", {R"({"t":"a\ud83c"})"}, "a\uFFFD"},
      {"a low half with nothing before it", {R"({"t":"\udf0d"})"}, "\uFFFD"},
      {"an escaped backslash before u is no escape", {R"({"t":"\\ud83c"})"}, "\\ud83c"},
      {"other escapes pass", {R"({"t":"q\"\n\u00e9"})"}, "q\"\n\u00e9"},
      {"a key with a lone half", {R"({"\ud83c":1,"t":"x"})"}, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SurrogateMender mender;
    std::string joined;
    for (const std::string& payload : c.payloads) joined += text_member(payload, mender);
    // Only at the end is it certain that no low half follows, so a half still held comes out here
    // as U+FFFD.
    joined += mender.flush();
    EXPECT_EQ(joined, c.expected);
  }
}

TEST(WireJsonTest, SettlingTurnsEveryMarkerIntoTheReplacementCharacter) {
  // A low half followed later by a high half is the wrong order for a pair, so both must be
  // replaced and "mid" kept.
  auto parsed = json::parse_strict(repair_surrogate_escapes(R"({"t":"\udf0dmid\ud83c"})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(settle_surrogate_markers((*parsed)["t"].get<std::string>()), "\uFFFDmid\uFFFD");
}

}  // namespace
}  // namespace vintrel::provider
