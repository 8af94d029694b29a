/*
 * Builds chains of errors from lists of texts and checks how describe_error joins them from the
 * outermost to the innermost cause with an arrow between.
 */
#include "app/errors/describe_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::errors {
namespace {

// An error with a text and an optional cause, built from a list of texts (outermost first).
class TextError final : public ChainedError {
 public:
  // Takes the first text and hands the rest to a nested error, one level per text, so the list
  // must not be empty.
  explicit TextError(std::vector<std::string_view> chain) : text_(chain.front()) {
    chain.erase(chain.begin());
    if (!chain.empty()) cause_ = std::make_unique<TextError>(std::move(chain));
  }
  std::string display() const override { return text_; }
  // The pointer stays owned by this error; null marks the end of the chain.
  const ChainedError* source() const override { return cause_.get(); }

 private:
  std::string text_;
  std::unique_ptr<TextError> cause_;
};

TEST(DescribeErrorTest, JoinsTheChainDroppingOnlyAnImmediateRepeat) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> chain;
    std::string_view expected;
  };
  // A text is dropped when it equals the one just before it: A, A, B gives "A → B", but A, B, A
  // keeps all three.
  const Case cases[] = {
      {"no cause, no separator", {"无法连接服务"}, "无法连接服务"},
      {"a wrapper showing its source's text", {"refused", "refused"}, "refused"},
      {"three distinct causes", {"a", "b", "c", "d"}, "a → b → c → d"},
      {"A, A, B", {"A", "A", "B"}, "A → B"},
      {"A, B, A keeps the later repeat", {"A", "B", "A"}, "A → B → A"},
      {"an empty text is a text like any other", {"", "x"}, " → x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_error(TextError(c.chain)), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::errors
