/*
 * Table and single-call checks of the stateless slot helpers: a provider id is read into a slot
 * kind and text, that text is mapped to a tier, a helper model is picked from a list, and a
 * signing key is judged due for renewal against a given local time.
 */
#include "app/sorbel/slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::sorbel {
namespace {

TEST(SlotFromSentinel, ReadsTheHostedSlotOfAProviderId) {
  struct Case {
    std::string_view id;
    SentinelSlot::Kind kind;
    std::string text;
    std::uint8_t tier;
  };
  const Case cases[] = {
      {"sorbel/free", SentinelSlot::Kind::Slot, "free", kTierFree},
      {"sorbel/team", SentinelSlot::Kind::Slot, "team", kTierTeam},
      {"sorbel/pro", SentinelSlot::Kind::Slot, "pro", kTierPro},
      {"sorbel/pro/abc", SentinelSlot::Kind::Slot, "pro/abc", kTierPro},
      {"sorbel/pro/", SentinelSlot::Kind::Unknown, "sorbel/pro/", kNoTier},
      {"sorbel/", SentinelSlot::Kind::Unknown, "sorbel/", kNoTier},
      {"sorbel/gold", SentinelSlot::Kind::Unknown, "sorbel/gold", kNoTier},
      {"sorbel/Free", SentinelSlot::Kind::Unknown, "sorbel/Free", kNoTier},
      {"my-openai", SentinelSlot::Kind::NotSorbel, "", kNoTier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    const SentinelSlot slot = slot_from_sentinel(c.id);
    EXPECT_EQ(slot.kind, c.kind);
    EXPECT_EQ(slot.text, c.text);
    // The tier is compared for Slot rows alone; kNoTier in the other rows just fills the field.
    if (c.kind == SentinelSlot::Kind::Slot) {
      EXPECT_EQ(tier_of_slot(slot.text), c.tier);
    }
  }
  // tier_of_slot is looser than slot_from_sentinel: "pro/" still maps to the pro tier, while
  // "sorbel/pro/" above is Unknown.
  EXPECT_EQ(tier_of_slot("pro/"), kTierPro);
  EXPECT_EQ(tier_of_slot("PRO"), kNoTier);
}

TEST(VisionHelper, ThePreferredHelperWinsAsSpelledInTheList) {
  // The preferred name is matched without regard to case and beats an earlier entry, yet the
  // list's own spelling is returned.
  EXPECT_EQ(find_vision_helper_id(
                {{"qwen3-vl-plus", std::nullopt}, {"QWEN/qwen3-vl-8b-instruct", std::nullopt}}),
            "QWEN/qwen3-vl-8b-instruct");
  EXPECT_EQ(find_vision_helper_id({{"my-model", " VL "}}), "my-model");
  EXPECT_EQ(find_vision_helper_id({{"a", std::nullopt}, {"b", "chat"}}), std::nullopt);
  // An empty list keeps the given helper; a non-empty list that lacks it drops it.
  EXPECT_EQ(resolve_free_vision_helper(std::string("kept"), {}), "kept");
  EXPECT_EQ(resolve_free_vision_helper(std::string("kept"), {"text-model"}), std::nullopt);
  EXPECT_EQ(modalities_supports_vision({}), VisionSupport::Unknown);
  EXPECT_EQ(modalities_supports_vision({"text"}), VisionSupport::No);
  EXPECT_EQ(modalities_supports_vision({"text", "image_url"}), VisionSupport::Yes);
}

TEST(NeedsRefresh, AKeyIsDueHalfAnHourBeforeItExpires) {
  using namespace std::chrono;
  const local_seconds day = local_days(year(2030) / 3 / 4);
  const SorbelSignKey key{"s", "k", " 2030-03-04 12:00:00 "};
  EXPECT_FALSE(needs_refresh(key, day + hours(11) + minutes(29) + seconds(59)));
  EXPECT_TRUE(needs_refresh(key, day + hours(11) + minutes(30)));
  // An expiry that does not parse is never due, even at 23:00 that day.
  for (std::string_view expiry : {"", "  ", "2030/03/04 12:00:00", "2030-03-04T12:00:00"}) {
    SCOPED_TRACE(std::string(expiry));
    EXPECT_FALSE(needs_refresh(SorbelSignKey{"s", "k", std::string(expiry)}, day + hours(23)));
  }
}

}  // namespace
}  // namespace kelvane::sorbel
