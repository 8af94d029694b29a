/*
 * Turns a reference to one agent session into bounded text pieces and a fact list. Control starts
 * in `collect_handoff_inputs_with`, which finds the home folder, then `collect_handoff_inputs_in`
 * checks the reference, reads the inventory, and sends the main wire through `digest_wire`. There
 * the tool id picks a feeder or a database reader that fills a `DigestCollectors`, and
 * `render_digest` cuts its content to the size limits. Subagent wires take the same digest path,
 * but their failures are absorbed rather than returned. No state is kept between calls.
 */
#include "app/session_handoff/handoff_inputs.h"

#include <algorithm>
#include <system_error>

#include "app/app_home/app_home.h"
#include "app/session_handoff/database_sources.h"
#include "app/session_handoff/json_lines.h"
#include "app/session_handoff/side_files.h"
#include "app/session_handoff/wire_stats.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_handoff {
namespace {

namespace fs = std::filesystem;
using vintrel::text::fill_text;

// The `error_code` overload keeps this from throwing on a filesystem error: a path that cannot be
// examined answers false, so callers report it like a missing file.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// A size that cannot be read becomes 0, which places the file last when `collect_subagent_digests`
// ranks wires by size.
std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

// Ties the id to the file name: `/x/abc.jsonl` passes for `abc` and fails for `abd`. When
// `utf8_stem` gives nothing, the stem counts as empty and so mismatches a non-empty id. `pattern`
// needs two slots, filled with the stem first and the session id second.
Result<void, std::string> check_stem(const fs::path& path, std::string_view session_id,
                                     std::string_view pattern) {
  const std::string stem = utf8_stem(path).value_or("");
  if (stem != session_id) return Err(fill_text(pattern, {stem, std::string(session_id)}));
  return {};
}

// File existence is tested before the ids are compared, so a wrong path is reported as a missing
// database even when the ids differ as well.
Result<void, std::string> check_database_ref(const DbSourcePath& parts, std::string_view session_id,
                                             std::string_view missing_pattern) {
  if (!is_file(parts.db_path)) return Err(fill_text(missing_pattern, {parts.db_path}));
  if (parts.session_id != session_id) {
    return Err(fill_text("source_ref mismatch:source path session is {},session_id is {}",
                         {parts.session_id, std::string(session_id)}));
  }
  return {};
}

// The checks that the reference names an existing main session, per tool.
Result<void, std::string> check_reference(std::string_view tool, const SessionSourceRef& ref) {
  const fs::path path(ref.source_path);
  if (tool == "ruroz") {
    if (!is_file(path)) return Err(fill_text("Ruroz rollout 文件不存在：{}", {ref.source_path}));
    VINTREL_TRY_VOID(
        check_stem(path, ref.session_id, "source_ref 不一致：文件名为 {}，session_id 为 {}"));
    if (read_ruroz_meta(path).subagent)
      return Err(std::string("仅支持 Ruroz 主 rollout 生成接力包"));
  } else if (tool == "zcode") {
    VINTREL_TRY(DbSourcePath parts, parse_zcode_source_path(ref.source_path));
    VINTREL_TRY_VOID(check_database_ref(parts, ref.session_id, "ZCode database not found:{}"));
    // Tested before the row is read, so a subagent id gets this message whatever the database
    // holds.
    if (parts.session_id.starts_with("sess_subagent_")) {
      return Err(std::string("仅支持 ZCode 主会话生成接力包"));
    }
    // The row itself is dropped; the read is made for its error, which stops the handoff when the
    // session cannot be read from the database.
    VINTREL_TRY_VOID(read_zcode_session_row(parts.db_path, parts.session_id));
  } else if (tool == "claude") {
    if (!is_file(path)) {
      return Err(fill_text("Claude Code session file not found:{}", {ref.source_path}));
    }
    VINTREL_TRY_VOID(
        check_stem(path, ref.session_id, "source_ref mismatch:file stem is {},session_id is {}"));
    if (has_subagents_component(path)) {
      return Err(std::string("Claude Code subagent sessions are not supported for handoff"));
    }
    if (read_claude_meta(path).subagent) {
      return Err(std::string("Claude Code sidechain sessions are not supported for handoff"));
    }
  } else if (tool == "kelvane") {
    VINTREL_TRY(DbSourcePath parts, parse_kelvane_source_path(ref.source_path));
    VINTREL_TRY_VOID(check_database_ref(parts, ref.session_id, "Kelvane database not found:{}"));
    // As with ZCode, the record is read here for its error alone; `collect_wire` reads it again
    // when it needs the messages.
    VINTREL_TRY_VOID(read_kelvane_session_record(parts.db_path, parts.session_id));
  } else if (tool == "vintrel") {
    if (!is_file(path)) return Err(fill_text("Vintrel 会话文件不存在：{}", {ref.source_path}));
    VINTREL_TRY_VOID(
        check_stem(path, ref.session_id, "source_ref 不一致：文件名为 {}，session_id 为 {}"));
  } else if (tool == "kimi-code") {
    if (!is_folder(path)) return Err(fill_text("会话目录不存在：{}", {ref.source_path}));
    // `fs::path("/a/b/").filename()` is empty, so without this step a folder given with a trailing
    // slash would fail the name comparison below.
    const fs::path folder(vintrel::text::without_trailing_slashes(ref.source_path));
    const std::string name = utf8_file_name(folder).value_or("");
    if (name != ref.session_id) {
      return Err(
          fill_text("source_ref 不一致：目录名为 {}，session_id 为 {}", {name, ref.session_id}));
    }
  }
  return {};
}

// Fills the collector from the messages a database source reader gives.
Result<DigestCollectors, std::string>
feed_messages(Result<std::vector<json::Box>, std::string> messages) {
  if (!messages) return Err(std::move(messages).error());
  DigestCollectors collectors;
  for (const json::Box& message : *messages) feed_digest_message(collectors, *message);
  return collectors;
}

// Adapts the argument order: the line walk passes (line, state), while the feeders take
// (collectors, line). Lines the walk skips as invalid do not reach the feeder, and a file that
// cannot be opened or read comes back as an error.
template <class Feeder>
Result<DigestCollectors, std::string> feed_lines(const fs::path& wire, Feeder feeder) {
  return for_each_json_line(wire, DigestCollectors{},
                            [&](const json::Json& line, DigestCollectors& c) { feeder(c, line); });
}

// Expects an id already normalized by `normalize_source_id`. For `zcode` and `kelvane`,
// `wire_path` is a source path that parses into a database path and a session id, not a plain
// file. Kelvane is the fall-through case, so a newly supported tool needs its own branch above it.
Result<DigestCollectors, std::string> collect_wire(std::string_view tool,
                                                   std::string_view wire_path) {
  const fs::path wire(wire_path);
  if (tool == "claude") return feed_lines(wire, feed_claude_digest_line);
  if (tool == "ruroz") return feed_lines(wire, feed_ruroz_digest_line);
  if (tool == "kimi-code") return feed_lines(wire, feed_kimi_digest_line);
  if (tool == "vintrel") return feed_lines(wire, feed_vintrel_digest_line);
  if (tool == "zcode") {
    VINTREL_TRY(DbSourcePath parts, parse_zcode_source_path(wire_path));
    return feed_messages(zcode_body_messages(parts.db_path, parts.session_id));
  }
  VINTREL_TRY(DbSourcePath parts, parse_kelvane_source_path(wire_path));
  VINTREL_TRY(KelvaneSessionRecord record,
              read_kelvane_session_record(parts.db_path, parts.session_id));
  return feed_messages(kelvane_body_messages(record));
}

// Works in two passes: the first goes from newest to oldest and picks what fits in
// `kPromptDigestBytes`, the second prints the picks in original order with their original numbers.
// A prompt that does not fit is passed over without ending the search, so a shorter, older one may
// still be listed. With costs of 3000, 8000 and 5000 from oldest to newest, the newest is taken,
// 13000 is too much, then 8000 fits: prompts 1 and 3 appear.
std::string render_prompts(const DigestCollectors& collectors) {
  const auto& prompts = collectors.prompts;
  std::vector<bool> listed(prompts.size(), false);
  std::size_t total = 0;
  bool omitted = false;
  for (std::size_t i = prompts.size(); i-- > 0;) {
    // The 3 stands for ". " and the line feed, so this must match what the second pass writes.
    // Prompt 12 with 100 bytes of text costs 2 + 100 + 3 = 105.
    const std::size_t cost = std::to_string(prompts[i].first).size() + prompts[i].second.size() + 3;
    // The newest prompt is listed whatever its size, so the result can exceed the limit; in that
    // case the older ones no longer fit.
    const bool newest = i + 1 == prompts.size();
    if (!newest && total + cost > kPromptDigestBytes) {
      omitted = true;
      continue;
    }
    listed[i] = true;
    total += cost;
  }
  // This notice is not counted in `total`, so it comes on top of the byte limit.
  std::string out(omitted ? kPromptsOmittedLine : std::string_view());
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    if (!listed[i]) continue;
    out += std::to_string(prompts[i].first);
    out += ". ";
    out += prompts[i].second;
    out += '\n';
  }
  return out;
}

// Lists evidence newest first and, unlike the prompts, stops at the first line that does not fit.
// With 10000, 7000 and 2000 bytes from the newest back, the first two reach 17002 with their line
// feeds; the third would make 19003, over 18000, so the cut line takes its place. If even the
// newest line is too long, the cut line is the whole result. No evidence gives an empty string.
std::string render_evidence(const std::vector<std::string>& lines) {
  std::string out;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (out.size() + line->size() + 1 > kEvidenceBytes) {
      out += kEvidenceCutLine;
      break;
    }
    out += *line;
    out += '\n';
  }
  return out;
}

// Subagent wires are gathered from two places: the `subagents` folder, where a file's location is
// enough, and the session file's own folder, where the file's metadata decides.
void list_claude_subagents(const fs::path& session_file, std::vector<SubagentWireFile>& out) {
  const fs::path folder = session_file.parent_path();
  const fs::path subagents = folder / "subagents";
  std::vector<fs::path> files;
  collect_jsonl_files(subagents, files);
  for (const fs::path& file : files) {
    out.push_back({subagent_name(subagents, file), file, size_or_zero(file)});
  }
  for (const fs::directory_entry& entry : list_folder(folder)) {
    const fs::path& file = entry.path();
    std::error_code error;
    // The cheap tests on extension and file type come first, so `read_claude_meta` is not called
    // for entries that cannot qualify.
    if (file.extension() != ".jsonl" || !entry.is_regular_file(error)) continue;
    if (file.filename() == session_file.filename()) continue;
    // Files beside the session may be other main sessions; without this test they would be
    // digested as subagents of this one.
    if (!read_claude_meta(file).subagent) continue;
    out.push_back({utf8_stem(file).value_or("sidechain"), file, size_or_zero(file)});
  }
}

// `session_dir` is the session folder, not a file. Agent folders without a `wire.jsonl`, or whose
// name `utf8_file_name` cannot give, are left out without an error.
void list_kimi_subagents(const fs::path& session_dir, std::vector<SubagentWireFile>& out) {
  for (const fs::directory_entry& entry : list_folder(session_dir / "agents")) {
    std::error_code error;
    if (!entry.is_directory(error)) continue;
    const std::optional<std::string> name = utf8_file_name(entry.path());
    if (!name || *name == "main") continue;
    const fs::path wire = entry.path() / "wire.jsonl";
    if (!is_file(wire)) continue;
    out.push_back({*name, wire, size_or_zero(wire)});
  }
}

}  // namespace

// The limits differ in unit: prompts and evidence are bounded in bytes, the tail reply in
// characters. The reply is trimmed before the cut so that surrounding whitespace does not use up
// its allowance.
WireDigest render_digest(const DigestCollectors& collectors) {
  return {.prompt_digest = render_prompts(collectors),
          .evidence = render_evidence(collectors.evidence_lines),
          .tail_reply =
              truncate_chars(vintrel::utf8::trim(collectors.tail_reply), kTailReplyChars)};
}

// Serves main and subagent wires alike. `tool` may be any spelling that `normalize_source_id`
// accepts; an unknown one is an error here, whereas `list_subagent_wires` answers it with an empty
// list.
Result<WireDigest, std::string> digest_wire(std::string_view tool, std::string_view wire_path) {
  const auto id = normalize_source_id(tool);
  if (!id) return Err(unsupported_tool_error(tool));
  VINTREL_TRY(DigestCollectors collectors, collect_wire(*id, wire_path));
  return render_digest(collectors);
}

std::vector<SubagentWireFile> list_subagent_wires(std::string_view tool,
                                                  std::string_view source_path) {
  std::vector<SubagentWireFile> out;
  // An empty optional compares unequal to both names below, so an unknown tool needs no check of
  // its own.
  const auto id = normalize_source_id(tool);
  if (id == "kimi-code") list_kimi_subagents(fs::path(source_path), out);
  if (id == "claude") list_claude_subagents(fs::path(source_path), out);
  return out;
}

std::vector<std::pair<std::string, std::string>>
collect_subagent_digests(std::string_view tool, std::string_view source_path) {
  std::vector<SubagentWireFile> wires = list_subagent_wires(tool, source_path);
  // Largest first, with the name breaking ties, so which wires survive the cut below does not
  // hinge on folder listing order when names differ. The sort has to come before the `resize`.
  std::sort(wires.begin(), wires.end(), [](const SubagentWireFile& a, const SubagentWireFile& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.name < b.name;
  });
  if (wires.size() > kMaxSubagentWires) wires.resize(kMaxSubagentWires);

  std::vector<std::pair<std::string, std::string>> digests;
  for (const SubagentWireFile& wire : wires) {
    // A wire whose stats cannot be read is left out after the cut to `kMaxSubagentWires`, and no
    // smaller wire moves up to replace it.
    auto stats = read_wire_stats(wire.path);
    if (!stats) continue;
    // A failed digest does not drop the wire: its entry keeps the line count, with empty prompt
    // and reply sections.
    const WireDigest digest = digest_wire(tool, path_text(wire.path)).value_or(WireDigest{});
    std::string text = fill_text("行数：{}\n用户 prompt 摘要：\n{}\n尾部助手回应：\n{}",
                                 {std::to_string(stats->lines),
                                  std::string(vintrel::utf8::trim(digest.prompt_digest)),
                                  std::string(vintrel::utf8::trim(digest.tail_reply))});
    // The limit applies to the assembled text, labels and line count included, not to its separate
    // parts.
    digests.emplace_back(wire.name, truncate_chars(text, kSubagentDigestChars));
  }
  return digests;
}

std::string compose_evidence_with_subagents(const HandoffInputs& inputs) {
  if (inputs.subagent_digests.empty()) return inputs.evidence;
  std::string out = inputs.evidence;
  out += "\n\n从属 agent 摘要（辅助参考，非主会话）：\n";
  for (const auto& [name, digest] : inputs.subagent_digests) {
    out += fill_text("\n从属 agent:{}\n{}\n", {name, digest});
  }
  return out;
}

// Writes the facts in a fixed order, and absent state fields still get a line with a placeholder,
// so a reader can tell a missing value from one that was not reported.
std::string facts_for_prompt(const SourceInventory& inventory) {
  std::string out;
  // The values are views, some into temporary strings made by `std::to_string`. Those live until
  // the end of the calling statement, so `line` must use them at once and not store them.
  const auto line = [&](std::string_view pattern, std::initializer_list<std::string_view> values) {
    out += fill_text(pattern, values);
    out += '\n';
  };
  line("- session_id: {}", {inventory.session_id});
  line("- tool: {} (vendor: {})", {inventory.tool, inventory.vendor});
  line("- source_path: {}", {inventory.source_path});
  const StateJsonMeta& state = inventory.state;
  // Pointers to the optionals avoid copying the strings; they stay valid because `inventory`
  // outlives the loop.
  const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
      {"createdAt", &state.created_at},
      {"updatedAt", &state.updated_at},
      {"workDir", &state.work_dir},
      {"forkedFrom", &state.forked_from},
      {"title", &state.title}};
  for (const auto& [key, value] : fields) {
    line("- state.{}: {}", {key, value->has_value() ? std::string_view(**value) : "（缺失）"});
  }
  const WireStats& wire = inventory.main_wire;
  line(
      "- main_wire: {} 行、{} 字节、损坏行 {}",
      {std::to_string(wire.lines), std::to_string(wire.bytes), std::to_string(wire.corrupt_lines)});
  for (const auto& [type, count] : wire.event_counts) {
    line("- event[{}]: {}", {type, std::to_string(count)});
  }
  line("- subagents: {} 个", {std::to_string(inventory.subagent_total)});
  for (const SubagentWire& subagent : inventory.subagents) {
    line("- subagent {}: {} 行、{} 字节",
         {subagent.name, std::to_string(subagent.lines), std::to_string(subagent.bytes)});
  }
  std::string plans;
  for (const std::string& plan : inventory.plan_files) {
    if (!plans.empty()) plans += ", ";
    plans += plan;
  }
  // Printed even without plan files, then with nothing after the colon.
  line("- plan_files: {}", {plans});
  return out;
}

// The cut comes last, so the limit counts characters of the collapsed text rather than the raw
// whitespace.
std::string clip_preview_text(std::string_view text) {
  return truncate_chars(collapse_whitespace(vintrel::utf8::trim(text)), kPreviewChars);
}

// The order goes from cheap to costly: role, tool id, reference, then the reads of inventory and
// wire. The first failure ends the call with its text. After normalization, `*tool` is used in
// place of `ref.tool`, since the helpers compare against exact ids.
Result<CollectedInputs, std::string> collect_handoff_inputs_in(const fs::path& home,
                                                               const SessionSourceRef& ref,
                                                               bool include_subagents) {
  if (ref.role != kMainRole) return Err(std::string("仅支持主会话接力包"));
  const auto tool = normalize_source_id(ref.tool);
  if (!tool) return Err(unsupported_tool_error(ref.tool));
  VINTREL_TRY_VOID(check_reference(*tool, ref));
  VINTREL_TRY(SourceInventory inventory,
              collect_source_inventory_in(home, *tool, ref.source_path, ref.session_id));
  // The wire can differ from the source path: for `kimi-code` the reference is a folder, while the
  // digest reads a file.
  VINTREL_TRY(fs::path wire, main_wire_path(*tool, ref.source_path));
  VINTREL_TRY(WireDigest digest, digest_wire(*tool, path_text(wire)));
  HandoffInputs inputs{.prompt_digest = std::move(digest.prompt_digest),
                       .evidence = std::move(digest.evidence),
                       .tail_reply = std::move(digest.tail_reply),
                       .subagent_digests = {}};
  // Subagent digests carry no error, so a damaged subagent wire cannot make the handoff of the
  // main session fail.
  if (include_subagents) inputs.subagent_digests = collect_subagent_digests(*tool, ref.source_path);
  return CollectedInputs{std::move(inventory), std::move(inputs)};
}

// Resolves the home folder and leaves the rest to `collect_handoff_inputs_in`; without a home
// folder it fails before looking at `ref`.
Result<CollectedInputs, std::string> collect_handoff_inputs_with(const SessionSourceRef& ref,
                                                                 bool include_subagents) {
  const auto home = app_home::home_dir();
  if (!home) return Err(std::string(kNoHomeText));
  return collect_handoff_inputs_in(*home, ref, include_subagents);
}

}  // namespace kelvane::session_handoff
