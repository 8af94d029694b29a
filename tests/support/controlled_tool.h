// ControlledTool: a Tool whose answers, timing and result the test decides.
//
// Policy answers the test leaves unset fall back to the Tool interface's defaults. A gated tool
// blocks in `execute` until the test releases the call (or the call is cancelled), so a test can
// hold calls in flight and look at what runs at the same time. Tools that share a CallTimeline
// write every start and return into it, in the order they happened, so a test can show which
// calls overlapped without timing anything.
//
//   auto tool = std::make_shared<ControlledTool>(ControlledTool::Options{.name = "write",
//                                                                        .gated = true});
//   ... start the call on another thread ...
//   ASSERT_TRUE(tool->wait_started(1));
//   EXPECT_EQ(tool->running(), 1u);
//   tool->release(ToolResult{.output = "written"});
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/json_box.h"

namespace kelvane::testing {

using vintrel::kernel::PolicyNotice;
using vintrel::kernel::ToolContext;
using vintrel::kernel::ToolResult;

// The starts and returns of the calls of several tools, in the order they happened.
class CallTimeline {
 public:
  struct Entry {
    bool start = false;  // else the call returned
    std::string tool;
    std::string arguments;

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  void record(bool start, std::string_view tool, std::string_view arguments);
  std::vector<Entry> entries() const;
  // The most calls that were running at once.
  std::size_t max_overlap() const;
  // True when no other call was running at any moment while this one ran.
  bool ran_alone(std::string_view tool, std::string_view arguments) const;
  // "tool(arguments)" of each start, in order.
  std::vector<std::string> start_order() const;
  std::vector<std::string> end_order() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

class ControlledTool final : public vintrel::kernel::Tool {
 public:
  struct Options {
    std::string name = "controlled";
    std::string description = "A tool driven by the test.";
    // Unset: {"type": "object"}.
    vintrel::json::Box schema{};
    // Unset answers are the interface's defaults.
    std::optional<bool> risk{};
    std::optional<bool> read_only{};
    std::optional<bool> self_bounds_output{};
    std::optional<bool> parallel_safe{};
    std::optional<std::string> always_grant_scope{};
    std::optional<std::string> allow_all_group{};
    // Handed out by `take_policy_intervention` once, after the first call.
    std::optional<PolicyNotice> intervention{};
    // Texts emitted on the call's progress sink before it waits or returns.
    std::vector<std::string> progress{};
    // Calls wait in `execute` until released or cancelled.
    bool gated = false;
    // What a call returns unless its release carries another result.
    ToolResult result{.output = "ok"};
    // Where the calls' starts and returns are written, beside those of other tools.
    std::shared_ptr<CallTimeline> timeline{};
  };

  // What one call saw.
  struct Call {
    std::string arguments;
    std::filesystem::path working_dir;
    bool cancelled = false;  // it returned because its token fired
  };

  ControlledTool();
  explicit ControlledTool(Options options);

  // Lets one waiting (or the next) gated call return, with `result` instead of the configured one.
  void release(std::optional<ToolResult> result = std::nullopt);
  // Lets the gated call with exactly these arguments return (now, or once it waits).
  void release_call(std::string_view arguments, std::optional<ToolResult> result = std::nullopt);
  // Lets every gated call, now and later, return.
  void release_all();

  // Blocks until at least `count` calls have started (false after ten seconds of real time).
  bool wait_started(std::size_t count) const;
  // Blocks until at least `count` calls have returned (same limit).
  bool wait_finished(std::size_t count) const;

  std::size_t started() const;
  std::size_t running() const;
  // The most calls that ran at the same time.
  std::size_t max_running() const;
  // The calls that have returned, in the order they returned.
  std::vector<Call> calls() const;

  std::string name() const override { return options_.name; }
  std::string description() const override { return options_.description; }
  vintrel::json::Json parameters_schema() const override;
  bool risk(std::string_view arguments) const override;
  bool read_only_hint() const override;
  bool self_bounds_output() const override;
  bool parallel_safe(std::string_view arguments) const override;
  std::string always_grant_scope(std::string_view arguments) const override;
  std::optional<std::string> allow_all_group(std::string_view arguments) const override;
  std::optional<PolicyNotice> take_policy_intervention(const ToolResult& result) override;
  ToolResult execute(std::string_view arguments, const ToolContext& context) override;

 private:
  const Options options_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::optional<ToolResult>> releases_;
  std::vector<std::pair<std::string, std::optional<ToolResult>>> call_releases_;
  bool released_all_ = false;
  std::optional<PolicyNotice> intervention_;
  std::size_t started_ = 0;
  std::size_t running_ = 0;
  std::size_t max_running_ = 0;
  std::vector<Call> calls_;
};

}  // namespace kelvane::testing
