/*
 * Tests which provider failures count as a context window overflow, using a table of error codes,
 * HTTP statuses and messages fed to is_context_overflow. The cases fix an order of evidence: a
 * known code decides alone, status 413 decides alone, and message phrases count only with status
 * 400.
 */
#include "engine/kernel/provider_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vintrel::kernel {
namespace {

TEST(ProviderErrorTest, RecognisesAContextWindowOverflow) {
  struct Case {
    std::string_view name;
    std::optional<std::string> code;
    std::optional<std::uint16_t> status;
    std::string message;
    bool overflow;
  };
  // Codes match in any letter case and even beside a 500, while an unrelated code with a 400 still
  // leaves the phrases to decide. The same phrase with a 500, or with no status, is not an
  // overflow, and neither is a 429 about tokens per minute. The "without limits" message contains
  // "too large for model with" but no space after it, so a pattern trimmed of its trailing space
  // would wrongly match.
  const std::vector<Case> cases = {
      {"code in capitals, no status", "CONTEXT_LENGTH_EXCEEDED", std::nullopt, "", true},
      {"string above max length code", "string_above_max_length", 500, "server error", true},
      {"other code, no status", "rate_limited", std::nullopt, "context length", false},
      {"neither status nor code", std::nullopt, std::nullopt, "prompt is too long", false},
      {"400 maximum context in mixed case", std::nullopt, 400,
       "This model's MAXIMUM Context length is 8192 tokens", true},
      {"400 without any phrase", std::nullopt, 400, "invalid tool schema", false},
      {"400 context window", std::nullopt, 400, "exceeds the context window", true},
      {"400 prompt is too long", std::nullopt, 400, "prompt is too long: 210000 tokens", true},
      {"400 reduce the length", std::nullopt, 400, "Please reduce the length of the messages",
       true},
      {"400 too many tokens", std::nullopt, 400, "Too many tokens in request", true},
      {"400 range of input length", std::nullopt, 400, "Range of input length should be [1, 30720]",
       true},
      {"400 maximum prompt length", std::nullopt, 400, "exceeds maximum prompt length", true},
      {"400 too large for model with", std::nullopt, 400,
       "Request too large for model with 128k context", true},
      {"400 the phrase needs its trailing space", std::nullopt, 400,
       "request too large for model without limits", false},
      {"400 with an unrelated code", "invalid_request_error", 400, "context length exceeded", true},
      {"413 with any message", std::nullopt, 413, "payload too large", true},
      {"413 with an empty message", std::nullopt, 413, "", true},
      {"500 with the phrase", std::nullopt, 500, "context length exceeded", false},
      {"429", std::nullopt, 429, "too many tokens per minute", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderError error{.message = c.message, .code = c.code, .http_status = c.status};
    EXPECT_EQ(error.is_context_overflow(), c.overflow);
  }
}

}  // namespace
}  // namespace vintrel::kernel
