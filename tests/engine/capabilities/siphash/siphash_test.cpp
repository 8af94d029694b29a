// SipHash through OpenSSL against the published SipHash-2-4 vectors of the SipHash paper (key
// 00..0f, message 00 01 02 ...) and SipHash-1-3 values of an independent implementation.
#include "engine/capabilities/siphash/siphash.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vintrel::siphash {
namespace {

std::string counting_bytes(std::size_t n) {
  std::string bytes;
  for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>(i);
  return bytes;
}

TEST(SipHash, MatchesTheReferenceVectors) {
  SipKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  struct Case {
    std::string_view name;
    unsigned c;
    unsigned d;
    std::size_t length;
    std::uint64_t expected;
  };
  for (const Case& c : {
           Case{"2-4 empty", 2, 4, 0, 0x726fdb47dd0e0e31},
           Case{"2-4 one byte", 2, 4, 1, 0x74f839c593dc67fd},
           Case{"2-4 one block", 2, 4, 8, 0x93f5f5799a932462},
           Case{"2-4 paper example", 2, 4, 15, 0xa129ca6149be45e5},
           Case{"2-4 63 bytes", 2, 4, 63, 0x958a324ceb064572},
           Case{"1-3 empty", 1, 3, 0, 0xabac0158050fc4dc},
           Case{"1-3 one byte", 1, 3, 1, 0xc9f49bf37d57ca93},
           Case{"1-3 seven bytes", 1, 3, 7, 0xd3927d989bb11140},
           Case{"1-3 one block", 1, 3, 8, 0x369095118d299a8e},
           Case{"1-3 15 bytes", 1, 3, 15, 0xd320d86d2a519956},
           Case{"1-3 63 bytes", 1, 3, 63, 0x9d199062b7bbb3a8},
       }) {
    SCOPED_TRACE(c.name);
    auto hash = sip_hash(key, c.c, c.d, counting_bytes(c.length));
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_EQ(*hash, c.expected);
  }
}

// The algorithm is fetched once and shared; hashes taken on several threads at once agree.
TEST(SipHash, GivesTheSameValueOnConcurrentThreads) {
  const std::string text = "shared text";
  const auto expected = sip_hash(SipKey{}, 1, 3, text);
  ASSERT_TRUE(expected);
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> seen(8);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) seen[t] = sip_hash(SipKey{}, 1, 3, text).value_or(0);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::uint64_t value : seen) EXPECT_EQ(value, *expected);
}

}  // namespace
}  // namespace vintrel::siphash
