// read_file: the agent's way to read files.
//
// A call reads a whole file or a window of lines with line numbers, several disjoint windows at
// once (`ranges`), the entries of a directory, an outline instead of the lines of a large source
// file, an image for a model that can see, or a short explanation with recovery commands for a
// binary or office file. The output stays within about 50 KiB and ends with a footer that tells
// the model how to continue.
//
//   registry.register_tool(std::make_shared<ReadFileTool>(/*vision=*/true));
//   // {"file_path": "src/main.cpp", "offset": 120, "limit": 40}
//   // {"file_path": "big.log", "ranges": [{"offset": 10, "limit": 5}, {"offset": 900}]}
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/capabilities/tools/skeleton_source.h"
#include "engine/capabilities/world/world.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

class ReadFileTool final : public kernel::Tool {
 public:
  // Reads through a new unconfined `LocalFs`; outlines large source files with CodeSkeletons.
  // With `vision`, image files are attached as images and the description invites the model to
  // look at them.
  explicit ReadFileTool(bool vision);
  // Reads through `fs` and takes outlines of large source files from `skeletons`.
  ReadFileTool(bool vision, std::shared_ptr<const world::FileSystem> fs,
               std::shared_ptr<const SkeletonSource> skeletons);

  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  bool read_only_hint() const override;
  bool self_bounds_output() const override;
  bool parallel_safe(std::string_view arguments) const override;
  // Only the working directory of `context` is used; the call is never cancelled midway.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 private:
  std::shared_ptr<const world::FileSystem> fs_;
  bool vision_;
  std::shared_ptr<const SkeletonSource> skeletons_;
};

}  // namespace vintrel::tools
