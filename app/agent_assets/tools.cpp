/*
 * Holds the per-tool knowledge of the inventory: a table of tools becomes the specs that say where
 * data lies, and a tool id picks the adapter that interprets that tool's sessions. Session data
 * flows from a recursive folder listing into session refs, which an adapter marks from the folder
 * names. The same adapter later answers questions of family, project, role and user events, partly
 * from those marks, so refs need to come from its own discovery. Adapters are stateless shared
 * objects, and missing or malformed data leads to a fallback or an absent value rather than an
 * error.
 */
#include "app/agent_assets/tools.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "app/agent_assets/kimi_project.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::agent_assets {
namespace {

namespace fs = std::filesystem;
using vintrel::json::Json;

// Works on single bytes and ignores the locale, so the bytes of a multi-byte UTF-8 character pass
// through unchanged.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// Invalid UTF-8 is replaced, so the result suits display, comparison and JSON but may not open the
// same file again. Keep the fs::path for file access.
std::string path_text(const fs::path& path) {
  return vintrel::utf8::decode_lossy(path.native());
}

// The views point at string literals in the table below, so a row can be a compile-time constant.
// A null commands_subdir means the tool has no commands folder to list.
struct Row {
  std::string_view tool;
  std::string_view display_name;
  std::string_view home_rel;
  std::optional<std::string_view> commands_subdir;
};

// The outside tools, in the order the rest of the application knows them.
constexpr Row kExternalTools[] = {
    {"claude", "Claude Code", ".claude", "commands"},
    {"ruroz", "Ruroz", ".ruroz", "prompts"},
    {"cursor", "Cursor", ".cursor", std::nullopt},
    {"vintrel", "Vintrel", ".vintrel", "commands"},
    {"kimi-code", "Kimi Code", ".kimi-code", "commands"},
    {"zcode", "ZCode", ".zcode", std::nullopt},
    {"windsurf", "Windsurf", ".codeium/windsurf", std::nullopt},
    {"trae", "Trae", ".trae", std::nullopt},
    {"openclaw", "OpenClaw", ".openclaw", std::nullopt},
    {"workbuddy", "WorkBuddy", ".workbuddy", std::nullopt},
};

// Where a tool's sessions and configuration files are, by tool id.
void add_file_rules(ToolSpec& spec) {
  using List = std::vector<std::string>;
  // An id with no branch here, such as "zcode", keeps its empty lists: no session folders, no
  // configuration files and no note.
  if (spec.tool == "claude") {
    spec.session_dirs = List{"projects"};
    spec.session_exts = List{"jsonl"};
    spec.config_files =
        List{"settings.json", "settings.local.json", "CLAUDE.md", "keybindings.json"};
  } else if (spec.tool == "ruroz") {
    spec.session_dirs = List{"sessions", "archived_sessions"};
    spec.session_exts = List{"jsonl"};
    spec.config_files = List{"config.toml", "config.yaml", "AGENTS.md", "instructions.md"};
  } else if (spec.tool == "cursor") {
    // This tool gets container files under an application-support folder instead of session
    // folders, so session_dirs stays empty. The note tells the user that only file sizes are
    // counted, which agrees with the capabilities its adapter reports.
    spec.app_support_dirs = List{"Cursor/User"};
    spec.container_exts = List{"vscdb"};
    spec.config_files = List{"argv.json", "settings.json", "keybindings.json", "mcp.json"};
    spec.session_note = "仅统计文件体量";
  } else if (spec.tool == "vintrel") {
    spec.session_dirs = List{"sessions"};
    spec.session_exts = List{"jsonl"};
    spec.config_files = List{"config.toml", "mcp.json", "hooks.json", "memory.md"};
  } else if (spec.tool == "kimi-code") {
    spec.session_dirs = List{"sessions"};
    spec.session_exts = List{"jsonl"};
    spec.config_files = List{"config.toml", "AGENTS.md"};
  }
}

// An absent key, a value that is not a string and a value that is not an object all give the same
// empty result. Callers can therefore pass whatever a line parsed to without checking its shape
// first.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing type becomes an empty string, which equals none of the event names the adapters
// compare with.
std::string type_of(const Json& event) {
  return text_member(event, "type").value_or("");
}

std::vector<SessionRef> refs_of(const fs::path& root, const std::vector<std::string>& exts) {
  std::vector<SessionRef> refs;
  // The loop variable is a mutable reference so that path and top folder can be moved out of the
  // temporary list. The family hint and subagent mark get neutral values here, and an adapter's
  // `place` may set them afterwards.
  for (FileMeta& file : discover_files(root, exts)) {
    refs.push_back(
        SessionRef{std::move(file.path), std::nullopt, std::move(file.top_dir), file.size, false});
  }
  return refs;
}

// A file lying directly in the session root has no top folder and so gets no project. The identity
// carries no path, which makes the folder name its grouping key.
std::optional<ProjectIdentity> top_folder_project(const SessionRef& session) {
  if (!session.top_dir) return std::nullopt;
  return ProjectIdentity{*session.top_dir, std::nullopt, ProjectOrigin::top_folder};
}

// The working folder recorded in the session wins because it gives a real path; the folder name is
// the fallback.
std::optional<ProjectIdentity> cwd_or_top_folder(const std::optional<std::string>& cwd,
                                                 const SessionRef& session) {
  if (cwd) return project_identity_from_path(*cwd);
  return top_folder_project(session);
}

// Files that carry the same session id fall into one family. Without an id the path stands in,
// which keeps the file in a family of its own.
std::string session_id_or_path(const std::optional<FamilyInput>& input, const SessionRef& session) {
  if (input && input->session_id) return *input->session_id;
  return path_text(session.path);
}

// Sessions that are the files of the session folders, as listed; `place` reads what a file's
// folders say of it.
class FileSessionAdapter : public SessionAdapter {
 public:
  std::vector<SessionRef> discover_sessions(const fs::path& root,
                                            const std::vector<std::string>& exts) const override {
    std::vector<SessionRef> refs = refs_of(root, exts);
    // `place` receives the components below the root, with the file name last: root/p/s/a.jsonl
    // arrives as p, s, a.jsonl.
    for (SessionRef& ref : refs) place(ref, rel_components(root, ref.path));
    return refs;
  }

 protected:
  virtual void place(SessionRef&, const std::vector<std::string>&) const {}
};

class ClaudeAdapter final : public FileSessionAdapter {
 public:
  void place(SessionRef& ref, const std::vector<std::string>& parts) const override {
    // The folder may sit at any depth, so p/s/subagents/a.jsonl is marked as well as
    // p/subagents/a.jsonl.
    ref.is_subagent = std::find(parts.begin(), parts.end(), "subagents") != parts.end();
  }
  std::string family_of(const std::optional<FamilyInput>& input, const SessionRef& session,
                        const std::map<std::string, std::string, std::less<>>&) const override {
    return session_id_or_path(input, session);
  }
  std::optional<ProjectIdentity> resolve_project(const std::optional<std::string>& cwd,
                                                 const SessionRef& session) const override {
    return cwd_or_top_folder(cwd, session);
  }
  bool is_user_event(const Json& event) const override { return type_of(event) == "user"; }
};

class RurozAdapter final : public FileSessionAdapter {
 public:
  // Climbs from the session's own id to its furthest known ancestor, which names the family. With
  // parents c to b and b to a, session c yields a, and so do b and a themselves. The fork id in
  // `input` is not read; the links come from `parents` alone.
  std::string
  family_of(const std::optional<FamilyInput>& input, const SessionRef& session,
            const std::map<std::string, std::string, std::less<>>& parents) const override {
    if (!input || !input->session_id) return path_text(session.path);
    std::string current = *input->session_id;
    // The bound ends the walk should the parent links form a loop. It also means that a chain
    // longer than 64 links stops at the ancestor reached by then.
    for (int hops = 0; hops < 64; ++hops) {
      const auto parent = parents.find(current);
      if (parent == parents.end()) break;
      current = parent->second;
    }
    return current;
  }
  std::optional<ProjectIdentity> resolve_project(const std::optional<std::string>& cwd,
                                                 const SessionRef& session) const override {
    return cwd_or_top_folder(cwd, session);
  }
  bool is_user_event(const Json& event) const override {
    if (type_of(event) != "response_item") return false;
    // Calling find on the event is sound here because a matching type has already proved it to be
    // an object. The payload gets its own check since it may be any JSON value.
    const auto payload = event.find("payload");
    if (payload == event.end() || !payload->is_object()) return false;
    return text_member(*payload, "type") == "message" && text_member(*payload, "role") == "user";
  }
  bool classify_role(const SessionRef&, const SessionFileScan& scan) const override {
    // The role comes from the file's content, not from the mark on the ref. An absent
    // thread_source compares unequal to the text, so it counts as no match.
    return scan.thread_source == "subagent" || scan.parent_thread_id.has_value();
  }
};

class KimiAdapter final : public FileSessionAdapter {
 public:
  // Main transcripts lie at {project}/{session}/agents/main/; the session folder is the family.
  void place(SessionRef& ref, const std::vector<std::string>& parts) const override {
    // The size test must come first, as it guards both index accesses. p/s/agents/main/x.jsonl is
    // a main transcript; p/s/agents/other/x.jsonl and files at shallower levels are marked as
    // subagents.
    ref.is_subagent = !(parts.size() >= 4 && parts[2] == "agents" && parts[3] == "main");
    if (parts.size() >= 2) ref.family_hint = parts[1];
  }
  std::string family_of(const std::optional<FamilyInput>&, const SessionRef& session,
                        const std::map<std::string, std::string, std::less<>>&) const override {
    // The session id found in the lines is ignored, so the main transcript and its subagents in
    // one session folder share a family.
    return session.family_hint ? *session.family_hint : path_text(session.path);
  }
  std::optional<ProjectIdentity> resolve_project(const std::optional<std::string>& cwd,
                                                 const SessionRef& session) const override {
    if (cwd) return project_identity_from_path(*cwd);
    if (!session.top_dir) return std::nullopt;
    // The name is derived from the encoded folder name and the path stays empty. The separate
    // origin lets a caller tell such a derived name from a plain top-folder name.
    return ProjectIdentity{kimi_project_from_dir_name(*session.top_dir), std::nullopt,
                           ProjectOrigin::kimi_folder};
  }
  bool is_user_event(const Json& event) const override { return type_of(event) == "turn.prompt"; }
};

class VintrelAdapter final : public FileSessionAdapter {
 public:
  std::string family_of(const std::optional<FamilyInput>& input, const SessionRef& session,
                        const std::map<std::string, std::string, std::less<>>&) const override {
    return session_id_or_path(input, session);
  }
  // The working folder is in the "meta" file beside the session file, not in its lines.
  std::optional<ProjectIdentity> resolve_project(const std::optional<std::string>&,
                                                 const SessionRef& session) const override {
    // Only the extension changes: dir/s1.jsonl leads to dir/s1.meta. The file is opened again on
    // each call, as nothing is cached.
    fs::path meta = session.path;
    meta.replace_extension("meta");
    std::ifstream in(meta, std::ios::binary);
    if (in.is_open()) {
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      // Text that does not parse yields no working_dir, so a broken meta file ends in the same
      // top-folder fallback as a missing one.
      const Json value = vintrel::json::parse_or_discarded(text);
      if (auto dir = text_member(value, "working_dir")) return project_identity_from_path(*dir);
    }
    return top_folder_project(session);
  }
  bool is_user_event(const Json& event) const override {
    // The presence of the key decides, whatever its value.
    return event.is_object() && event.contains("user");
  }
};

// Derives from the base directly, so it discovers no session files and each path is its own
// family. Without a working folder there is no project, because no folder name is consulted.
class KelvaneAdapter final : public SessionAdapter {
 public:
  std::optional<ProjectIdentity> resolve_project(const std::optional<std::string>& cwd,
                                                 const SessionRef&) const override {
    if (cwd) return project_identity_from_path(*cwd);
    return std::nullopt;
  }
  bool is_user_event(const Json& event) const override {
    // The comparison is case-sensitive: "User" matches and "user" does not.
    return text_member(event, "role") == "User";
  }
};

// Sessions that are only measured (ZCode's live in a database, the others are not read at all).
class MeasuredAdapter final : public SessionAdapter {
 public:
  // With true, a project is still resolved from a working folder or top folder the caller
  // supplies; with false there is never one.
  explicit MeasuredAdapter(bool projects_from_cwd) : projects_from_cwd_(projects_from_cwd) {}
  std::optional<ProjectIdentity> resolve_project(const std::optional<std::string>& cwd,
                                                 const SessionRef& session) const override {
    if (!projects_from_cwd_) return std::nullopt;
    return cwd_or_top_folder(cwd, session);
  }
  bool is_user_event(const Json&) const override { return false; }
  // The values are line_sessions, has_time_stats and has_family, in field order. They must be
  // given explicitly because the defaults are all true.
  SessionCapabilities capabilities() const override { return {false, false, false}; }

 private:
  bool projects_from_cwd_;
};

}  // namespace

// The default for tools whose sessions are not files listed here: an adapter that does not
// override this finds none.
std::vector<SessionRef> SessionAdapter::discover_sessions(const fs::path&,
                                                          const std::vector<std::string>&) const {
  return {};
}

std::string
SessionAdapter::family_of(const std::optional<FamilyInput>&, const SessionRef& session,
                          const std::map<std::string, std::string, std::less<>>&) const {
  return path_text(session.path);
}

std::optional<ProjectIdentity> SessionAdapter::resolve_project(const std::optional<std::string>&,
                                                               const SessionRef&) const {
  return std::nullopt;
}

// Relies on the mark set during discovery; the scan is there for adapters that can tell the role
// only from content.
bool SessionAdapter::classify_role(const SessionRef& session, const SessionFileScan&) const {
  return session.is_subagent;
}

SessionCapabilities SessionAdapter::capabilities() const {
  return {};
}

// Builds a fresh list on each call, the product's own spec first and then one per table row, in
// table order.
std::vector<ToolSpec> tool_specs() {
  std::vector<ToolSpec> specs;
  ToolSpec own;
  own.tool = "kelvane";
  own.display_name = "Kelvane";
  own.home_rel = ".config/kelvane";
  // The inventory's own cache file is among these, so it is measured as configuration too. The own
  // spec has no session folders or commands folder.
  own.config_files = {"config.toml",
                      "workspaces.json",
                      "ui_preferences.json",
                      "usage_stats.json",
                      std::string(kCacheFileName),
                      "VINTREL.md",
                      "memory.md",
                      "device.json"};
  own.skills_subdir = "skills";
  specs.push_back(std::move(own));
  for (const Row& row : kExternalTools) {
    ToolSpec spec;
    spec.tool = row.tool;
    spec.display_name = row.display_name;
    spec.home_rel = row.home_rel;
    spec.skills_subdir = "skills";
    if (row.commands_subdir) spec.commands_subdir = std::string(*row.commands_subdir);
    // Needs spec.tool to be set already, since the rules are chosen by it.
    add_file_rules(spec);
    specs.push_back(std::move(spec));
  }
  return specs;
}

// The adapters are function-local statics, built once under the language's thread-safe
// initialisation. The returned reference stays valid until the program shuts down, and sharing
// works because the adapters hold no changing state.
const SessionAdapter& adapter_for(std::string_view tool) {
  static const ClaudeAdapter claude;
  static const RurozAdapter ruroz;
  static const KimiAdapter kimi;
  static const VintrelAdapter vintrel;
  static const KelvaneAdapter kelvane;
  static const MeasuredAdapter zcode(true);
  static const MeasuredAdapter cursor(false);
  if (tool == "claude") return claude;
  if (tool == "ruroz") return ruroz;
  if (tool == "kimi-code") return kimi;
  if (tool == "vintrel") return vintrel;
  if (tool == "kelvane") return kelvane;
  if (tool == "zcode") return zcode;
  // Ids without a branch, known or unknown, end here, so a new tool is only measured until it gets
  // its own line above.
  return cursor;
}

bool is_sensitive_name(std::string_view name) {
  // Four characters is the shortest length that can match, as in ".env", ".pem" or ".key".
  if (name.size() < 4) return false;
  const std::string lower = lowered(name);
  constexpr std::string_view kExact[] = {".env",       ".netrc",           "auth.json",
                                         "token.json", "credentials.json", ".credentials.json"};
  if (std::find(std::begin(kExact), std::end(kExact), lower) != std::end(kExact)) return true;
  // The second dot matters: ".env.local" matches while ".environment" does not. Lower-casing first
  // makes "server.PEM" match too.
  return lower.starts_with(".env.") || lower.ends_with(".pem") || lower.ends_with(".key");
}

// Walks with an explicit stack instead of recursion, so deep trees do not use up the call stack.
// Order within a folder is whatever the file system gives, so callers needing a stable order must
// sort. A missing root gives an empty list.
std::vector<FileMeta> discover_files(const fs::path& root, const std::vector<std::string>& exts) {
  std::vector<FileMeta> found;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    // The error_code form of increment keeps a read failure from throwing. The rest of that folder
    // is then given up, but files already found in it are kept.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      const std::string name = path_text(entry.path().filename());
      // Tested before the type, so a folder with a sensitive name is not entered either.
      if (is_sensitive_name(name)) continue;
      std::error_code type_ec;
      // symlink_status describes the link itself, where status would describe its target. Skipping
      // links keeps the walk below the root and free of cycles.
      const fs::file_status status = entry.symlink_status(type_ec);
      if (type_ec || fs::is_symlink(status)) continue;
      if (fs::is_directory(status)) {
        stack.push_back(entry.path());
        continue;
      }
      if (!fs::is_regular_file(status)) continue;
      if (!exts.empty()) {
        // The extension includes its dot: "a.JSONL" gives ".JSONL", which becomes "jsonl" for the
        // comparison. Fewer than two characters means no extension or a bare trailing dot.
        const std::string ext = entry.path().extension().string();
        if (ext.size() < 2) continue;
        const std::string bare = lowered(std::string_view(ext).substr(1));
        const bool wanted = std::any_of(exts.begin(), exts.end(),
                                        [&](const std::string& e) { return lowered(e) == bare; });
        if (!wanted) continue;
      }
      std::error_code size_ec;
      const std::uintmax_t size = entry.file_size(size_ec);
      // The file may vanish or become unreadable between listing and measuring; it is then left
      // out rather than reported with a false size.
      if (size_ec) continue;
      const auto parts = rel_components(root, entry.path());
      std::optional<std::string> top;
      // Two components mean at least one folder above the file: root/p/a.jsonl gives p,
      // root/a.jsonl gives none.
      if (parts.size() >= 2) top = parts.front();
      found.push_back(FileMeta{entry.path(), std::move(top), static_cast<std::uint64_t>(size)});
    }
  }
  return found;
}

// Compares whole components, so root /h/app does not match /h/apple/x. The test is purely textual
// and resolves neither links nor "..". From root /h/p, the path /h/p/x/y.jsonl gives x and
// y.jsonl; a path equal to the root gives an empty list, just like one outside it.
std::vector<std::string> rel_components(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *r != *p) return {};
  }
  std::vector<std::string> parts;
  for (; p != path.end(); ++p) {
    if (!p->empty()) parts.push_back(path_text(*p));
  }
  return parts;
}

// Normalises so that spellings of one folder share a key: "C:\Work\app\" becomes "c:/Work/app"
// with the name "app". Backslashes go first, so that trailing ones are dropped as slashes. The
// folder need not exist, since the disk is not consulted.
ProjectIdentity project_identity_from_path(std::string_view text) {
  std::string path(text);
  std::replace(path.begin(), path.end(), '\\', '/');
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.size() >= 2 && path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':') {
    path[0] = ascii_lower(path[0]);
  }
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "/" nothing follows the slash, so the whole path serves as the name.
  if (name.empty()) name = path;
  return ProjectIdentity{std::move(name), std::move(path), ProjectOrigin::from_path};
}

// Replaces character by character, so "C:\x" becomes "C--x". It cannot be reversed: "/a/b" and
// "/a-b" both give "-a-b".
std::string flatten_project_path(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/' || c == ':' || c == '\\') c = '-';
  }
  return out;
}

// The result is a view into `key` and must not outlive the text behind it. A key ending in "/"
// gives an empty name.
std::string_view project_short_name(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// The set detects repeats while the vector keeps first-seen order: lists a, b and then b, c give
// a, b, c.
std::vector<std::string> known_projects_of(const std::vector<ToolAssets>& tools) {
  std::vector<std::string> known;
  std::set<std::string, std::less<>> seen;
  for (const ToolAssets& tool : tools) {
    for (const ProjectShare& share : tool.usage.projects) {
      if (seen.insert(share.project).second) known.push_back(share.project);
    }
  }
  return known;
}

}  // namespace kelvane::agent_assets
