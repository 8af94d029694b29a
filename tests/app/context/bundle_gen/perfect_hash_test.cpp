/*
 * Builds perfect hash indexes over key sets of several sizes and looks each key up again with the
 * function the reader uses. This ties the builder and the reader to the same hashing, and a second
 * build has to repeat the first.
 */
#include "app/context/bundle_gen/perfect_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kelvane::context::bundle_gen {
namespace {

std::vector<std::string> module_keys(std::size_t count) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < count; ++i) {
    // The first number repeats after 300 keys but the second does not, so keys 0 and 300 share the
    // stem module0 and still differ.
    keys.push_back("/assets/module" + std::to_string(i % 300) + "-" + std::to_string(i) + ".js");
  }
  return keys;
}

TEST(PerfectHashTest, EveryKeyGetsASlotOfItsOwnThatTheReaderFindsAgain) {
  for (const std::size_t count : {0U, 1U, 2U, 7U, 828U, 5000U}) {
    SCOPED_TRACE(count);
    const std::vector<std::string> owned = module_keys(count);
    // The views point into the owned strings, which have to stay unchanged while the keys are in
    // use.
    const std::vector<std::string_view> keys(owned.begin(), owned.end());
    const auto built = build_index(keys);
    ASSERT_TRUE(built) << built.error();
    // This holds for the empty key set too, which still gets one slot and one displacement.
    ASSERT_GE(built->slot_count, 1U);
    ASSERT_FALSE(built->displacements.empty());
    std::set<std::uint32_t> slots;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_LT(built->slot_of_key[i], built->slot_count);
      EXPECT_EQ(slot_of(view_of(*built), keys[i]), built->slot_of_key[i]);
      slots.insert(built->slot_of_key[i]);
    }
    EXPECT_EQ(slots.size(), keys.size());
    // The same keys give the same index on every run.
    const auto again = build_index(keys);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->seed, built->seed);
    EXPECT_EQ(again->displacements, built->displacements);
  }
}

TEST(PerfectHashTest, RefusesDuplicateKeys) {
  // Equal keys hash alike under every seed, so no search could give them separate slots.
  const auto built = build_index({"/a.js", "/b.js", "/a.js"});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "the keys of a bundle index must be distinct");
}

}  // namespace
}  // namespace kelvane::context::bundle_gen
