#include "engine/capabilities/search/byte_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace vintrel::search {
namespace {

using Case = LiteralFinder::Case;

constexpr auto npos = std::string_view::npos;

// The plain definition, one starting place after another.
std::size_t reference_find(std::string_view text, std::string_view literal, Case mode,
                           std::size_t from) {
  const auto lower = [mode](char c) {
    return mode == Case::FoldAscii && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t at = from; at + literal.size() <= text.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; i < literal.size() && same; ++i) {
      same = lower(text[at + i]) == lower(literal[i]);
    }
    if (same) return at;
  }
  return npos;
}

TEST(LiteralFinderTest, FindsTheFirstPlaceAtOrAfterTheStart) {
  struct Example {
    std::string_view text;
    std::string_view literal;
    Case mode;
    std::size_t from;
    std::size_t expected;
  };
  const std::string long_text = std::string(40, 'a') + "_lock(" + std::string(40, 'b') + "_lock(";
  const Example examples[] = {
      {"spin_lock(x)", "_lock(", Case::Exact, 0, 4},
      {"spin_LOCK(x)", "_lock(", Case::Exact, 0, npos},
      {"spin_LOCK(x)", "_lock(", Case::FoldAscii, 0, 4},
      {"spin_LoCk(x)", "_LOCK(", Case::FoldAscii, 0, 4},
      {long_text, "_lock(", Case::Exact, 0, 40},
      {long_text, "_lock(", Case::Exact, 41, 86},
      {long_text, "_lock(", Case::Exact, 87, npos},
      {"Ah", "Ah", Case::Exact, 0, 0},  // the whole text
      {"xA", "Ah", Case::Exact, 0, npos},
      {"ab", "abc", Case::Exact, 0, npos},  // longer than the text
      {"abc", "", Case::Exact, 2, 2},
      {"abc", "", Case::Exact, 3, 3},
      {"abc", "a", Case::Exact, 4, npos},  // starts past the end
      // Only letters fold: "@" is not "`" lowered, nor "[" an upper-case "{".
      {"@[", "`{", Case::FoldAscii, 0, npos},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9", Case::FoldAscii, 0, 3},  // bytes above ASCII as they are
      {std::string_view("a\0b\0c", 5), std::string_view("\0c", 2), Case::Exact, 0, 3},
  };
  for (const Example& example : examples) {
    SCOPED_TRACE(std::string(example.literal) + " in " + std::string(example.text));
    const LiteralFinder finder(example.literal, example.mode);
    EXPECT_EQ(finder.find(example.text, example.from), example.expected);
  }
}

// Every length, place and neighbourhood, against the plain definition: the wide scans (up to
// sixty-four places a round) and the byte-by-byte tail must agree at every boundary.
TEST(LiteralFinderTest, AgreesWithThePlainSearchEverywhere) {
  std::mt19937 random(20261218);
  const std::string_view alphabet = "abAB_(\n\xE2\x84";
  const auto draw = [&](std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) text += alphabet[random() % alphabet.size()];
    return text;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string literal = draw(1 + random() % 5);
    const std::string text = draw(random() % 200);
    const Case mode = round % 2 == 0 ? Case::Exact : Case::FoldAscii;
    const LiteralFinder finder(literal, mode);
    for (std::size_t from = 0; from <= text.size(); from += 1 + random() % 7) {
      ASSERT_EQ(finder.find(text, from), reference_find(text, literal, mode, from))
          << "literal '" << literal << "' text '" << text << "' from " << from;
    }
  }
}

TEST(CountByteTest, CountsEveryAppearance) {
  // Long runs of the byte fill the counters of the wide scans; the lengths cross every vector
  // and counter boundary.
  std::mt19937 random(7);
  for (const std::size_t size : {0, 1, 15, 16, 31, 33, 8159, 8160, 8161, 20000, 70001}) {
    for (const int percent : {0, 3, 50, 100}) {
      std::string text(size, 'x');
      std::uint64_t expected = 0;
      for (char& c : text) {
        if (static_cast<int>(random() % 100) < percent) {
          c = '\n';
          ++expected;
        }
      }
      EXPECT_EQ(count_byte(text, '\n'), expected) << size << " bytes, " << percent << "%";
    }
  }
  EXPECT_EQ(count_byte(std::string(300, '\xFF'), '\xFF'), 300U);
}

}  // namespace
}  // namespace vintrel::search
