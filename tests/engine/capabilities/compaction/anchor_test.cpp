/*
 * Checks how a summary of earlier conversation is stored in a message and found again.
 * anchor_text_from_reply puts a marker and a header in front of a reply, is_anchor_message
 * recognises a message that carries such text, and find_prior_anchor takes the body back out. Each
 * step has its own table, and the wrapping test also runs the whole round trip, where the body
 * that went in must come out unchanged.
 */
#include "engine/capabilities/compaction/anchor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/toolkit/utf8.h"
#include "tests/engine/capabilities/compaction/compaction_fixture.h"

namespace vintrel::compaction {
namespace {

using kernel::Message;
using kernel::Role;
using testing::anchor;

// Counts without overlap, since the search resumes after the end of each match: "aa" occurs once
// in "aaa". The piece must not be empty, or the search would never advance.
std::size_t occurrences(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos;
       at = text.find(piece, at + piece.size())) {
    ++count;
  }
  return count;
}

TEST(AnchorMessage, IsASyntheticSystemOrUserMessageOpeningWithTheMarker) {
  Message system_anchor = Message::system(std::string(kAnchorMarker) + "\nbody");
  system_anchor.synthetic = true;
  Message assistant_anchor = Message::assistant(std::string(kAnchorMarker) + "\nbody", {});
  assistant_anchor.synthetic = true;
  struct Case {
    std::string_view name;
    Message message;
    bool is_anchor;
  };
  // The role, the synthetic flag and the position of the marker all have to fit. The user row has
  // the right text but no flag, the assistant row has the flag but the wrong role, and in the last
  // row a single blank before the marker is enough to refuse it.
  const Case cases[] = {
      {"synthetic user", anchor("body"), true},
      {"synthetic system", system_anchor, true},
      {"typed by the user", Message::user(std::string(kAnchorMarker) + "\nbody"), false},
      {"assistant", assistant_anchor, false},
      {"marker not at the start", Message::synthetic_user(" " + std::string(kAnchorMarker)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_anchor_message(c.message), c.is_anchor);
  }
}

TEST(FindPriorAnchor, ReadsTheNewestAnchorsBody) {
  const std::string header(kAnchorHeader);
  struct Case {
    std::string_view name;
    std::vector<Message> span;
    std::optional<std::string> body;
  };
  // The newest anchor is the last one in the span. A header whose wording differs is still
  // removed, but only up to its first closing bracket, so the "[with]" in the body survives.
  // Without a closing bracket there is no known end, and the whole text is kept as the body.
  const Case cases[] = {
      {"no anchor", {Message::user("a"), Message::synthetic_user("b")}, std::nullopt},
      {"the newest of two",
       {anchor(header + "\nold"), Message::user("x"), anchor(header + "\n## Goal\n- new\n")},
       "## Goal\n- new"},
      {"white space around the header", {anchor("  \n" + header + "  \n body \n")}, "body"},
      {"a reworded header ends at its first bracket",
       {anchor("[Compressed summary of EARLIER conversation context, v0] body [with] brackets")},
       "body [with] brackets"},
      {"an unclosed header is kept",
       {anchor("[Compressed summary of EARLIER conversation context and no end")},
       "[Compressed summary of EARLIER conversation context and no end"},
      {"an empty body counts as none", {anchor(header + "\n  \n")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_prior_anchor(c.span), c.body);
  }
}

TEST(AnchorText, WrapsTheReplyInOneMarkerAndOneHeader) {
  const std::string marker(kAnchorMarker);
  const std::string header(kAnchorHeader);
  struct Case {
    std::string_view name;
    std::string reply;
    std::optional<std::string> body;
  };
  // The white space row includes U+3000, the ideographic space, so trimming has to know more than
  // the ASCII blanks.
  const Case cases[] = {
      {"plain reply", "\n## Goal\n- fix it\n\n", "## Goal\n- fix it"},
      {"a repeated marker and header", marker + "\n" + header + "\n## Goal\n- fix it",
       "## Goal\n- fix it"},
      {"a repeated header alone", header + "\n\n## Goal", "## Goal"},
      {"a repeated marker alone", marker + "  ## Goal", "## Goal"},
      {"white space only", " \n\t\u3000", std::nullopt},
      {"nothing but marker and header", marker + "\n" + header + "\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> text = anchor_text_from_reply(c.reply);
    if (!c.body) {
      EXPECT_EQ(text, std::nullopt);
      continue;
    }
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, marker + "\n" + header + "\n" + *c.body);
    // Rows whose reply already carried the marker or header must not end up with two of them.
    EXPECT_EQ(occurrences(*text, marker), 1u);
    EXPECT_EQ(occurrences(*text, header), 1u);
    EXPECT_TRUE(is_anchor_message(Message::synthetic_user(*text)));
    EXPECT_EQ(find_prior_anchor(std::vector{Message::synthetic_user(*text)}), c.body);
  }
}

TEST(AnchorText, AFullReplyFitsTheAnchorLimit) {
  const std::string reply = testing::repeat(kMaxAnchorReplyBytes, 'x');
  const std::optional<std::string> text = anchor_text_from_reply(reply);
  ASSERT_TRUE(text.has_value());
  // The two limits have to differ by exactly the marker, the header and their two line breaks. A
  // change to either text must keep that sum, or the longest reply no longer gives an anchor of
  // the maximum size.
  EXPECT_EQ(text->size(), kMaxAnchorBytes);
  EXPECT_TRUE(utf8::is_valid(*text));
}

}  // namespace
}  // namespace vintrel::compaction
