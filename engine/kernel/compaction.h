// The extension points through which compaction is plugged into an agent.
//
// A `CompactionStrategy` decides how to shorten a conversation (drop, summarise, stub out); a
// `CompactionCheckpoint` is where the host stores a compaction it asked for before the engine
// commits it. `NoCompaction` is the strategy of an agent that never shortens its history.
//
//   class StubStrategy final : public CompactionStrategy {
//     CompactionPlan plan(const CompactionInput& input) override { ... }
//   };
#pragma once

#include <string>

#include "engine/kernel/conversation.h"
#include "engine/toolkit/result.h"

namespace vintrel::kernel {

class CompactionStrategy {
 public:
  virtual ~CompactionStrategy() = default;

  // Plans a compaction for `input`. Blocks for as long as it takes (a summarising strategy asks a
  // model). Never runs twice at once for one session; inside a turn it runs on a thread of its
  // own while the session serves commands, and `input` stays valid until it returns.
  virtual CompactionPlan plan(const CompactionInput& input) = 0;

  // True when `plan` will ask a model for a summary for this input; the host is told that a
  // compaction started only then.
  virtual bool will_summarize(const CompactionInput& input) const = 0;
};

// The strategy that never compacts: every plan is empty.
class NoCompaction final : public CompactionStrategy {
 public:
  CompactionPlan plan(const CompactionInput&) override { return {}; }
  bool will_summarize(const CompactionInput&) const override { return false; }
};

struct CompactionCheckpointError {
  std::string message;

  static CompactionCheckpointError make(std::string message) { return {std::move(message)}; }
  friend bool operator==(const CompactionCheckpointError&,
                         const CompactionCheckpointError&) = default;
};

class CompactionCheckpoint {
 public:
  virtual ~CompactionCheckpoint() = default;

  // Stores the compacted conversation's messages durably before the engine commits them.
  virtual Result<void, CompactionCheckpointError> save(const SessionSnapshot& snapshot) = 0;
};

}  // namespace vintrel::kernel
