// What one referenced source session is (`SourceInventory`): its tool and vendor, its side
// metadata, the statistics of its main wire, its largest subagent wires and its plan files.
// Only counts, names and the last user prompt are kept; no conversation content is copied.
//
// clang-format off
//   VINTREL_TRY(SourceInventory inventory,
//               collect_source_inventory(ref.tool, ref.source_path, ref.session_id));
//   VINTREL_TRY(std::filesystem::path wire, main_wire_path(ref.tool, ref.source_path));
// clang-format on
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_handoff/sources.h"
#include "app/session_handoff/wire_stats.h"
#include "engine/toolkit/result.h"

namespace kelvane::session_handoff {

using vintrel::Result;

inline constexpr std::size_t kMaxSubagentWires = 5;
inline constexpr std::size_t kLastPromptChars = 500;
inline constexpr std::string_view kRawBodyPolicy = "not_copied";

struct SubagentWire {
  std::string name;
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;

  friend bool operator==(const SubagentWire&, const SubagentWire&) = default;
};

struct SourceInventory {
  std::string session_id;
  std::string source_path;
  std::string tool;
  std::string vendor;
  StateJsonMeta state;
  WireStats main_wire;
  std::uint64_t subagent_total = 0;
  std::vector<SubagentWire> subagents;
  std::vector<std::string> plan_files;
  std::string generated_at;
  std::string raw_body_policy{kRawBodyPolicy};
};

// The inventory of the session, after `check_source_root` has accepted the reference under the
// user's home folder ("无法定位用户主目录" without one).
[[nodiscard]] Result<SourceInventory, std::string>
collect_source_inventory(std::string_view tool, std::string_view source_path,
                         std::string_view session_id);
// The same with the sources looked up under `home`.
[[nodiscard]] Result<SourceInventory, std::string>
collect_source_inventory_in(const std::filesystem::path& home, std::string_view tool,
                            std::string_view source_path, std::string_view session_id);

// The collectors per source; they read what the source path names, unchecked.
[[nodiscard]] Result<SourceInventory, std::string> collect_claude_inventory(std::string_view path);
[[nodiscard]] Result<SourceInventory, std::string> collect_ruroz_inventory(std::string_view path);
[[nodiscard]] Result<SourceInventory, std::string> collect_vintrel_inventory(std::string_view path);
[[nodiscard]] Result<SourceInventory, std::string> collect_kimi_inventory(std::string_view path);
[[nodiscard]] Result<SourceInventory, std::string>
collect_zcode_inventory(std::string_view path, std::string_view session_id);
[[nodiscard]] Result<SourceInventory, std::string>
collect_kelvane_inventory(std::string_view path, std::string_view session_id);

// The main wire: "agents/main/wire.jsonl" of a Kimi Code session folder, the source path itself
// for the other tools; the unsupported-tool text for an unknown tool.
[[nodiscard]] Result<std::filesystem::path, std::string>
main_wire_path(std::string_view tool, std::string_view source_path);

[[nodiscard]] std::optional<std::string> tool_vendor(std::string_view tool);

// The file's path below `subagents_dir` without its last extension.
[[nodiscard]] std::string subagent_name(const std::filesystem::path& subagents_dir,
                                        const std::filesystem::path& file);

}  // namespace kelvane::session_handoff
