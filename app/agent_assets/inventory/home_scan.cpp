// One tool's folders: the installed rule, the session part, and the skills, commands,
// configuration files and containers of every root.
#include <utility>

#include "app/agent_assets/inventory/inventory.h"
#include "app/session_handoff/json_lines.h"
#include "app/session_handoff/sources.h"
#include "engine/capabilities/digest.h"
#include "engine/capabilities/skills/skill_registry.h"

namespace kelvane::agent_assets {
namespace {

namespace fs = std::filesystem;

// With the error_code form a missing or unreadable path gives false instead of an exception, so
// callers treat it as a folder that isn't there.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Filled only by a pass that reached the end of the file, so the line count and the digest always
// describe the same bytes.
struct Counted {
  std::uint64_t lines = 0;
  std::string sha256;
};

// Lines and digest in one streamed pass; none when the file cannot be opened or read.
std::optional<Counted> count_and_digest(const fs::path& path) {
  auto reader = session_handoff::LineReader::open(path);
  if (!reader) return std::nullopt;
  vintrel::capabilities::Sha256 digest;
  // Connected before the first next(), so no bytes pass by unhashed and the file needn't be read a
  // second time.
  reader->feed_bytes_to([&](std::string_view bytes) { digest.update(bytes); });
  Counted counted;
  while (true) {
    auto piece = reader->next();
    // The result has two layers: an empty outer one is a read failure and drops the partial count,
    // an empty inner one is the normal end of the file.
    if (!piece) return std::nullopt;
    if (!*piece) break;
    counted.lines += 1;
  }
  counted.sha256 = digest.finish_hex();
  return counted;
}

// Containers are measured by their directory entry and not opened here. Their line count therefore
// stays unknown for each file, and the usage figures keep their defaults.
SessionScan scan_containers(const std::vector<fs::path>& roots, const ToolSpec& spec,
                            std::vector<AssetFileRef>& asset_refs, ScanObserver& observer) {
  SessionScan out;
  for (const fs::path& root : roots) {
    if (!is_folder(root)) continue;
    for (const FileMeta& file : discover_files(root, spec.container_exts)) {
      // Asked before the file is counted, so after a cancellation the totals still agree with the
      // references already pushed.
      if (observer.is_cancelled()) {
        out.cancelled = true;
        return out;
      }
      out.sessions.bytes += file.size;
      asset_refs.push_back(AssetFileRef{spec.tool, "container",
                                        session_handoff::path_text(file.path), file.size,
                                        std::nullopt, std::nullopt, std::nullopt, false, 0});
      report_progress(observer, file.path, file.size);
      out.sessions.files += 1;
      out.sessions.line_unknown_files += 1;
    }
  }
  return out;
}

// Used for commands only. Skills are added field by field in scan_tool_in, because their file
// count comes from another source.
void add(AssetKindStat& total, const AssetKindStat& part) {
  total.files += part.files;
  total.bytes += part.bytes;
  total.lines += part.lines;
  total.line_unknown_files += part.line_unknown_files;
}

}  // namespace

AssetDirScan scan_asset_dir(const fs::path& root, const std::optional<std::string>& subdir,
                            std::string_view tool, std::string_view kind,
                            std::vector<AssetFileRef>& asset_refs, ScanObserver& observer) {
  AssetDirScan out;
  // The test for an unset subfolder must come first, since the second half dereferences it. Either
  // case gives zero counts, not a failure.
  if (!subdir || !is_folder(root / *subdir)) return out;
  for (const FileMeta& file : discover_files(root / *subdir, {})) {
    if (observer.is_cancelled()) {
      out.cancelled = true;
      return out;
    }
    out.stat.bytes += file.size;
    AssetFileRef ref{std::string(tool),
                     std::string(kind),
                     session_handoff::path_text(file.path),
                     file.size,
                     std::nullopt,
                     std::nullopt,
                     std::nullopt,
                     false,
                     0};
    if (const std::optional<Counted> counted = count_and_digest(file.path)) {
      out.stat.lines += counted->lines;
      ref.lines = counted->lines;
      ref.sha256 = counted->sha256;
    } else {
      out.stat.line_unknown_files += 1;
    }
    asset_refs.push_back(std::move(ref));
    report_progress(observer, file.path, file.size);
    out.stat.files += 1;
  }
  return out;
}

// Works in a fixed order: collect the roots, decide whether the tool is installed, scan its
// sessions, then go through the assets of each root. References are appended to the list shared by
// all tools, in that same order.
ToolScan scan_tool_in(const fs::path& user_home, const std::optional<fs::path>& app_support,
                      const ToolSpec& spec, std::vector<AssetFileRef>& asset_refs,
                      ScanObserver& observer) {
  const fs::path home_dir = user_home / spec.home_rel;
  // The home folder goes in unchecked, while further folders are added only if they exist. The
  // installed test below depends on this difference.
  std::vector<fs::path> roots{home_dir};
  if (app_support) {
    for (const std::string& dir : spec.app_support_dirs) {
      if (is_folder(*app_support / dir)) roots.push_back(*app_support / dir);
    }
  }
  const SessionAdapter& adapter = adapter_for(spec.tool);
  ToolScan out;
  ToolAssets& assets = out.assets;
  assets.tool = spec.tool;
  assets.display_name = spec.display_name;
  assets.home_dir = session_handoff::path_text(home_dir);
  assets.session_note = spec.session_note;
  assets.capabilities = adapter.capabilities();
  // More than one root means that at least one further folder was found, so a tool without its
  // home folder but with one such folder counts as installed.
  assets.installed = is_folder(home_dir) || roots.size() > 1;
  // The names, note and capabilities are already set here, so a tool that isn't installed can
  // still be shown, with empty figures.
  if (!assets.installed) return out;

  SessionScan sessions;
  // The two tools with a database are matched by id before the capabilities are asked. Containers
  // come last, for tools without line-oriented sessions; a tool that fits no branch keeps an empty
  // session part.
  if (spec.tool == "zcode") {
    sessions = scan_zcode_sessions(home_dir, spec.tool, asset_refs, observer);
  } else if (spec.tool == "kelvane") {
    sessions = scan_kelvane_sessions(home_dir, spec.tool, asset_refs, observer);
  } else if (assets.capabilities.line_sessions) {
    sessions = scan_sessions(home_dir, spec, adapter, asset_refs, observer);
  } else if (!spec.container_exts.empty()) {
    sessions = scan_containers(roots, spec, asset_refs, observer);
  }
  // Copied before the cancellation test, so what was counted up to the stop is kept.
  assets.inventory.sessions = sessions.sessions;
  assets.usage = std::move(sessions.usage);
  if (sessions.cancelled) {
    out.cancelled = true;
    return out;
  }

  AssetInventory& inventory = assets.inventory;
  for (const fs::path& root : roots) {
    const AssetDirScan skills =
        scan_asset_dir(root, spec.skills_subdir, spec.tool, "skill", asset_refs, observer);
    // The number of skills is what the registry loads, not the number of files. If it finds 2
    // skills in a folder of 7 files, the file count rises by 2 while bytes and lines cover all 7.
    std::uint64_t skill_count = 0;
    if (spec.skills_subdir && is_folder(root / *spec.skills_subdir)) {
      skill_count =
          vintrel::skills::SkillRegistry::load({root / *spec.skills_subdir}).keys().size();
    }
    const AssetDirScan commands =
        scan_asset_dir(root, spec.commands_subdir, spec.tool, "command", asset_refs, observer);
    for (const std::string& name : spec.config_files) {
      // Decided by name before the path is touched, so a sensitive file isn't even measured.
      if (is_sensitive_name(name)) continue;
      const fs::path path = root / name;
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) continue;
      const std::uintmax_t size = fs::file_size(path, ec);
      // The file can vanish between the two calls. file_size then returns the largest possible
      // value, which would ruin the byte total if it were added.
      if (ec) continue;
      asset_refs.push_back(AssetFileRef{spec.tool, "config", session_handoff::path_text(path), size,
                                        std::nullopt, std::nullopt, std::nullopt, false, 0});
      report_progress(observer, path, size);
      inventory.configs.files += 1;
      inventory.configs.bytes += size;
    }
    inventory.skills.files += skill_count;
    inventory.skills.bytes += skills.stat.bytes;
    inventory.skills.lines += skills.stat.lines;
    inventory.skills.line_unknown_files += skills.stat.line_unknown_files;
    add(inventory.commands, commands.stat);
    // Only noted here; whatever was measured before the stop has already gone into the totals.
    if (skills.cancelled || commands.cancelled) out.cancelled = true;
  }
  return out;
}

}  // namespace kelvane::agent_assets
