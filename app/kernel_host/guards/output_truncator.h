// OutputTruncator: caps the successful output of the large read and search tools.
//
// A single `grep` over a big tree or a `read_file` of a generated file can return megabytes; sent
// back whole, it would crowd the model's context out. The middleware keeps the first and the last
// 30,000 characters of an output longer than 80,000 characters and puts a marker between them that
// tells the model how to look at the rest.
//
//   builder.middleware(std::make_shared<OutputTruncator>());
//
// Characters are Unicode scalar values, so a multi-byte character is never split. Error results
// keep their full text (the error is what the model must see), and tools outside the five below
// are never touched.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/kernel/middleware.h"

namespace kelvane::output_truncator {

inline constexpr std::size_t kCapChars = 80000;
inline constexpr std::size_t kHeadChars = 30000;
inline constexpr std::size_t kTailChars = 30000;

// The marker between head and tail, with the omitted count and the cap in place of the two {}.
inline constexpr std::string_view kOmittedMarker =
    "\n\n[... {} chars omitted (output truncator {} char cap; use offset/limit or grep to inspect "
    "specific sections) ...]\n\n";

// True for "bash", "read_file", "grep", "list_directory" and "glob".
[[nodiscard]] bool is_truncated_tool(std::string_view tool);

// `output` cut to head, marker and tail when it has more than `kCapChars` characters; none when it
// fits.
[[nodiscard]] std::optional<std::string> truncated_output(std::string_view output);

class OutputTruncator final : public vintrel::kernel::ToolMiddleware {
 public:
  // Remembers the calls of the truncated tools; always goes on.
  vintrel::kernel::BeforeOutcome before(vintrel::kernel::ToolCall& call,
                                        const vintrel::kernel::Tool& tool,
                                        const vintrel::kernel::RequestCtx& requests) override;
  // Cuts the output of a remembered, successful call.
  std::optional<std::string> after(vintrel::kernel::ToolResult& result,
                                   const vintrel::kernel::Tool* tool) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> pending_;  // call id -> tool name
};

}  // namespace kelvane::output_truncator
