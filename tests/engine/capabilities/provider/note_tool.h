// The tool of the provider tests that run a whole agent turn against a loopback model service:
// it reads a note by name and records the arguments of each call.
//
//   auto tool = std::make_shared<NoteTool>();
//   registry.register_tool(tool);
//   ...  // the model asks for read_note({"name":"todo"})
//   EXPECT_EQ(tool->calls(), (std::vector<std::string>{R"({"name":"todo"})"}));
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/tool.h"
#include "engine/toolkit/json.h"

namespace vintrel::provider::testing {

class NoteTool final : public kernel::Tool {
 public:
  std::string name() const override { return "read_note"; }
  std::string description() const override { return "Reads a note."; }
  json::Json parameters_schema() const override {
    return json::Json::parse(R"({"type":"object","properties":{"name":{"type":"string"}}})");
  }
  kernel::ToolResult execute(std::string_view arguments, const kernel::ToolContext&) override {
    std::lock_guard guard(mutex_);
    calls_.emplace_back(arguments);
    return kernel::ToolResult{.output = "note: buy milk"};
  }
  std::vector<std::string> calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace vintrel::provider::testing
