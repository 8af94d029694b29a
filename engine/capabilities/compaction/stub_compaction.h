// StubCompaction: shortens a conversation by replacing large old tool outputs with one-line
// stubs and stripping old reasoning, never asking a model.
//
// Only the stretch between the floor and the recent part (whole turns within the keep budget)
// is touched; the recent turns and everything below the floor stay as they are. With
// `preserve_reads`, the outputs of read_file and use_skill are kept whatever their size, because
// the model relies on having read them.
//
//   StubCompaction stubs;
//   stubs.preserve_reads = true;
//   CompactionPlan plan = stubs.plan(input);  // empty when nothing is worth stubbing
#pragma once

#include <cstddef>
#include <optional>

#include "engine/capabilities/compaction/token_counter.h"
#include "engine/kernel/compaction.h"

namespace vintrel::compaction {

// Tool outputs up to this many bytes are left as they are.
inline constexpr std::size_t kStubMinOutputBytes = 500;

class StubCompaction final : public kernel::CompactionStrategy {
 public:
  kernel::CompactionPlan plan(const kernel::CompactionInput& input) override;
  bool will_summarize(const kernel::CompactionInput&) const override { return false; }

  // Replaces the keep budget derived from the context window.
  std::optional<std::size_t> keep_recent_tokens;
  // Counts the tokens of the keep budget; the messages' own estimates without it.
  SharedTokenCounter token_counter;
  // Keeps the outputs of read_file and use_skill.
  bool preserve_reads = false;
};

}  // namespace vintrel::compaction
