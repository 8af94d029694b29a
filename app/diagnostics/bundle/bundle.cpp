/*
 * Gathers what a problem report needs and turns it into one archive. `export_bundle` takes the
 * process-wide slot, resolves folders and ids, and hands them to `build`, which makes a temporary
 * folder, runs `build_in` there and removes the folder whether or not that worked. `build_in`
 * copies the database first, then feeds logs, settings, listings and that copy to a BundleWriter.
 * The writer's recorded entries and the redaction counts met on the way end up in the manifest,
 * which is added last.
 */
#include "app/diagnostics/bundle/bundle.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <system_error>

#include "app/app_home/app_home.h"
#include "app/app_home/settings_file.h"
#include "app/device/device_id.h"
#include "app/diagnostics/bundle/archive.h"
#include "app/diagnostics/bundle/redact.h"
#include "app/kernel_host/app_telemetry/app_events.h"
#include "app/kernel_host/telemetry/database.h"
#include "app/sqlite/sqlite.h"
#include "app/system_info/system_info.h"
#include "app/workspace/project_ids.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::diagnostics {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;

std::atomic<bool> g_busy{false};

constexpr std::array<std::string_view, 6> kPlainSettings = {"debug.json",          "device.json",
                                                            "ui_preferences.json", "config.toml",
                                                            "workspaces.json",     "projects.json"};
// Stored only as redacted JSON under config/redacted/, even when no value was replaced; a file
// here that does not parse as JSON is left out of the archive.
constexpr std::array<std::string_view, 4> kRedactedSettings = {"auth.json", "sorbel.json",
                                                               "providers.json", "mcp.json"};

// Follows symbolic links, so a link to a regular file passes; a missing path or a failed lookup
// gives false instead of throwing.
bool is_file(const stdfs::path& path) {
  std::error_code error;
  return stdfs::is_regular_file(path, error);
}

using settings_file::read_text;

// The text of a regular file only: a pipe or device put where a settings file belongs would
// hold the export for ever.
std::optional<std::string> read_file(const stdfs::path& path) {
  return is_file(path) ? read_text(path) : std::nullopt;
}

// `at` in UTC, formatted by strftime's `format`.
std::string utc_text(vintrel::WallTime at, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // The longest format in use, "%Y-%m-%dT%H:%M:%SZ", needs 20 characters plus the terminating
  // null. A result that did not fit would make strftime return 0 and leave the buffer's contents
  // unspecified, so a new format has to fit in 32 bytes.
  char text[32];
  std::strftime(text, sizeof text, format, &utc);
  return text;
}

// Appends the non-folder entries below `folder` to `found`, recursing into subfolders. Paths are
// relative to `root`, so a file reached through a linked folder appears under the link's name. One
// listing has to share one `seen` set: a folder's device and inode go in before its entries are
// read, which ends the recursion when a link points back to a parent.
void walk(const stdfs::path& root, const stdfs::path& folder,
          std::vector<std::pair<std::string, std::uint64_t>>& found,
          std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat self {};
  if (::stat(folder.c_str(), &self) != 0 || !seen.insert({self.st_dev, self.st_ino}).second) {
    return;  // a folder reached again through a link is listed once
  }
  std::error_code error;
  stdfs::directory_iterator entries(folder, error);
  if (error) return;
  for (auto it = entries; it != stdfs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const stdfs::path path = it->path();
    std::error_code kind_error;
    if (stdfs::is_directory(path, kind_error)) {
      walk(root, path, found, seen);
      continue;
    }
    // lstat does not follow links, so a link to a file, or one whose target is gone, is listed
    // with the size of the link itself.
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) continue;
    std::string relative =
        vintrel::utf8::decode_lossy(path.lexically_relative(root).generic_string());
    found.emplace_back(std::move(relative), static_cast<std::uint64_t>(own.st_size));
  }
}

// A settings file's entry: the file as it is when nothing in it is a credential, else the
// redacted copy; the number of values replaced.
Result<std::uint64_t, std::string> add_plain_setting(BundleWriter& writer, std::string_view name,
                                                     const stdfs::path& file,
                                                     vintrel::json::Box& debug) {
  const std::string entry = "config/" + std::string(name);
  const std::optional<std::string> text = read_text(file);
  // TOML has its own redactor. When the text cannot be read or redacted, the file is left out and
  // 0 is returned, so one malformed file does not fail the export.
  if (name == "config.toml") {
    if (!text) return 0;
    auto redacted = redact_config_toml(*text);
    if (!redacted) return 0;
    VINTREL_TRY_VOID(writer.add_bytes(entry, std::move(redacted->first), text->size(), false));
    return redacted->second;
  }
  if (text) {
    // Only a count above 0 stores the re-serialised copy, with `source_bytes` still giving the
    // size of the text read. With a count of 0 the parsed value is not stored, and the original
    // text goes on to the scrubbing below, so its formatting survives.
    Json parsed = vintrel::json::parse_or_discarded(*text);
    if (!parsed.is_discarded()) {
      auto [value, count] = redact_config_json(name, std::move(parsed));
      // The manifest carries the redacted settings, never the file's own secrets.
      if (name == "debug.json") debug = value;
      if (count > 0) {
        VINTREL_TRY_VOID(
            writer.add_bytes(entry, vintrel::json::dump_pretty(value), text->size(), false));
        return count;
      }
    }
    // A token under an innocent name, or in a file that is not JSON, is masked in the text.
    if (std::string scrubbed = scrub_text(*text); scrubbed != *text) {
      VINTREL_TRY_VOID(writer.add_bytes(entry, std::move(scrubbed), text->size(), false));
      // Text masked by `scrub_text` is not counted: `credential_fields` covers just the values
      // replaced by structured redaction.
      return 0;
    }
  }
  VINTREL_TRY_VOID(writer.add_file(entry, file));
  return 0;
}

// Needs `temp` to exist with its "staging" subfolder. Any error returns at once and leaves the
// clean-up to `build`; the writer is local, so it is destroyed before its folder is removed.
Result<ExportResult, std::string> build_in(const ExportInputs& inputs, const stdfs::path& temp,
                                           const stdfs::path& archive,
                                           const std::string& bundle_id) {
  VINTREL_TRY(DbRedaction db, snapshot_db::snapshot_inner(inputs.db_path, temp / "kelvane.db",
                                                          kSnapshotBudgetBytes));
  // Read from the copy and not from the live database, so the manifest lists the sessions the
  // bundle carries, without those dropped for size.
  VINTREL_TRY(std::vector<SessionMeta> sessions, read_session_meta(temp / "kelvane.db"));
  VINTREL_TRY(BundleWriter writer, BundleWriter::create(archive, temp / "staging"));

  std::vector<stdfs::path> logs;
  std::error_code list_error;
  stdfs::directory_iterator listed(inputs.data_dir / "logs", list_error);
  // A logs folder that is absent or cannot be opened means no log entries, not a failure. A log
  // that was listed but then cannot be read does fail the export.
  if (!list_error) {
    for (auto it = listed; it != stdfs::directory_iterator(); it.increment(list_error)) {
      if (list_error) break;
      if (is_file(it->path())) logs.push_back(it->path());
    }
  }
  std::sort(logs.begin(), logs.end());
  for (const stdfs::path& log : logs) {
    const std::string name = vintrel::utf8::decode_lossy(log.filename().string());
    auto tail = read_log_tail(log, kLogTailLimitBytes);
    if (!tail)
      return Err(vintrel::i18n::t_format(vintrel::i18n::TextKey::DiagReadLogFailed,
                                         {name, tail.error().message()}));
    // Scrubbing runs after the cut, on the kept text alone. `source_bytes` and `truncated`
    // describe the original log, while the entry's recorded size can differ through the header
    // line and masking.
    VINTREL_TRY_VOID(writer.add_bytes("logs/" + name, scrub_text(tail->bytes), tail->source_bytes,
                                      tail->truncated));
  }

  if (const stdfs::path crash = inputs.data_dir / "crash.log"; is_file(crash)) {
    const std::optional<std::string> text = read_text(crash);
    if (!text)
      return Err(vintrel::i18n::t_format(vintrel::i18n::TextKey::DiagReadFailed,
                                         {path_text(crash), std::strerror(errno)}));
    VINTREL_TRY_VOID(writer.add_bytes("crash.log", scrub_text(*text), text->size(), false));
  }

  Manifest manifest;
  for (std::string_view name : kPlainSettings) {
    const stdfs::path file = inputs.data_dir / name;
    if (!is_file(file)) continue;
    VINTREL_TRY(std::uint64_t count, add_plain_setting(writer, name, file, manifest.debug));
    manifest.credential_fields += count;
  }
  for (std::string_view name : kRedactedSettings) {
    const std::optional<std::string> text = read_file(inputs.data_dir / name);
    if (!text) continue;
    Json parsed = vintrel::json::parse_or_discarded(*text);
    if (parsed.is_discarded()) continue;
    auto [value, count] = redact_config_json(name, std::move(parsed));
    manifest.credential_fields += count;
    VINTREL_TRY_VOID(writer.add_bytes("config/redacted/" + std::string(name),
                                      vintrel::json::dump_pretty(value), text->size(), false));
  }

  const stdfs::path& home = inputs.data_dir;
  // The two skill folders share one entry as two sections. A folder that does not exist still gets
  // its "(missing)" section, so the entry is written either way.
  for (auto& [entry, pairs] :
       std::vector<std::pair<std::string_view, std::vector<std::pair<std::string, stdfs::path>>>>{
           {"inventory/plugins.txt", {{"plugins", home / "plugins"}}},
           {"inventory/skills.txt",
            {{"skills", home / "skills"}, {"skills-disabled", home / "skills-disabled"}}},
           {"inventory/mcps.txt", {{"mcps", home / "mcps"}}}}) {
    std::string text = write_dir_inventory(pairs);
    // Read before the call because arguments are evaluated in no fixed order: inside the argument
    // list, the move could empty `text` before size() ran.
    const std::uint64_t size = text.size();
    VINTREL_TRY_VOID(writer.add_bytes(entry, std::move(text), size, false));
  }
  VINTREL_TRY_VOID(writer.add_file("kelvane.db", temp / "kelvane.db"));

  manifest.bundle_id = bundle_id;
  manifest.created_at = rfc3339_seconds(inputs.at);
  manifest.app = inputs.app;
  manifest.device_id = inputs.device_id;
  manifest.launch_id = inputs.launch_id;
  manifest.user_id = inputs.user_id;
  const system_info::RuntimeFacts& facts = system_info::runtime_facts();
  manifest.os = {build_platform(), build_arch(),         facts.os_version,
                 facts.os_build,   facts.webview_engine, facts.webview_version};
  manifest.sessions = std::move(sessions);
  manifest.db = db;
  for (auto [entry, text] : {std::pair{"about.txt", about_text(manifest)},
                             std::pair{"README.txt", readme_text(manifest)}}) {
    const std::uint64_t size = text.size();
    VINTREL_TRY_VOID(writer.add_bytes(entry, std::move(text), size, false));
  }
  // Taken once everything else has been added, so about.txt and README.txt are in the list.
  // manifest.json is not: its digest would depend on its own contents.
  manifest.files = writer.entries();
  VINTREL_TRY(std::uint64_t bytes, std::move(writer).finish(manifest_json(manifest)));
  return ExportResult{path_text(archive), bundle_id, bytes};
}

}  // namespace

// With limit 6 and the 12 bytes "aaaa\nbbbb\ncc", reading starts at offset 12 - 6 = 6 and gives
// "bbb\ncc". The partial line goes, and the result is "[truncated: kept last 2 of 12 bytes]", a
// line feed and "cc".
Result<LogTail, std::error_code> read_log_tail(const stdfs::path& file, std::uint64_t limit) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Err(std::error_code(errno, std::generic_category()));
  std::error_code error;
  const std::uintmax_t size = stdfs::file_size(file, error);
  if (error) return Err(error);
  const auto read_from = [&](std::uint64_t offset) -> Result<std::string, std::error_code> {
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Err(std::error_code(errno, std::generic_category()));
    return bytes;
  };
  if (size <= limit) {
    VINTREL_TRY(std::string whole, read_from(0));
    return LogTail{std::move(whole), size, false};
  }
  VINTREL_TRY(std::string tail, read_from(size - limit));
  const std::size_t line_feed = tail.find('\n');
  // The header counts what remains after the partial line is dropped, not the limit. If the only
  // line feed is the last byte, nothing remains and the count is 0.
  std::string kept = line_feed == std::string::npos ? std::move(tail) : tail.substr(line_feed + 1);
  std::string out = "[truncated: kept last " + std::to_string(kept.size()) + " of " +
                    std::to_string(size) + " bytes]\n" + kept;
  return LogTail{std::move(out), size, true};
}

std::string write_dir_inventory(const std::vector<std::pair<std::string, stdfs::path>>& pairs) {
  std::string out;
  for (const auto& [label, folder] : pairs) {
    out += "# " + label + "\n";
    std::error_code error;
    if (!stdfs::is_directory(folder, error)) {
      out += "(missing)\n\n";
      continue;
    }
    std::vector<std::pair<std::string, std::uint64_t>> found;
    std::set<std::pair<dev_t, ino_t>> seen;
    walk(folder, folder, found, seen);
    // Two names can become equal once invalid bytes are replaced; the size then settles the order,
    // compared as text, so 10 comes before 9.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first
                                : std::to_string(a.second) < std::to_string(b.second);
    });
    for (const auto& [path, size] : found) out += path + "\t" + std::to_string(size) + "\n";
    out += "\n";
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

std::string rfc3339_seconds(vintrel::WallTime at) {
  return utc_text(at, "%Y-%m-%dT%H:%M:%SZ");
}

Result<std::vector<SessionMeta>, std::string> read_session_meta(const stdfs::path& db) {
  auto opened = sqlite::Connection::open(db, sqlite::kOpenReadOnly);
  if (!opened) return Err(opened.error().message);
  auto select = opened->prepare(
      "SELECT id, kind, name, working_dir, model, provider, created_at, updated_at, "
      "message_count FROM sessions ORDER BY updated_at DESC");
  if (!select) return Err(select.error().message);
  std::vector<SessionMeta> rows;
  for (;;) {
    auto more = select->step();
    if (!more || !*more) break;
    // Column numbers follow the SELECT list, and the row below is built in SessionMeta's field
    // order; a change to one needs the same change in the others.
    auto id = select->text_at(0);
    auto kind = select->text_at(1);
    auto name = select->text_at(2);
    auto working_dir = select->text_at(3);
    auto model = select->optional_text_at(4);
    auto provider = select->optional_text_at(5);
    auto created = select->int_at(6);
    auto updated = select->int_at(7);
    auto messages = select->int_at(8);
    if (!id || !kind || !name || !working_dir || !model || !provider || !created || !updated ||
        !messages) {
      continue;
    }
    rows.push_back(
        {*id, *kind, *name, *working_dir, *model, *provider, *created, *updated, *messages});
  }
  return rows;
}

// A wrong type at any level gives no id instead of an error: {"user":{"id":"u1"}} gives u1, while
// {"user":{"id":7}} gives nothing.
std::optional<std::string> user_id_of_auth(std::string_view text) {
  const Json parsed = vintrel::json::parse_or_discarded(text);
  if (!parsed.is_object()) return std::nullopt;
  const auto user = parsed.find("user");
  if (user == parsed.end() || !user->is_object()) return std::nullopt;
  const auto id = user->find("id");
  if (id == user->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

Result<ExportResult, std::string> build(const ExportInputs& inputs) {
  std::error_code error;
  stdfs::create_directories(inputs.output_dir, error);
  if (error)
    return Err(
        vintrel::i18n::t_format(vintrel::i18n::TextKey::DiagOutputFolderFailed, {error.message()}));
  const std::string bundle_id = workspace::random_id();
  // An id shorter than 8 characters is used whole. With "abcdef0123" at 2025-01-31 08:05:09 UTC
  // the archive is "kelvane-logs-20250131-080509-abcdef01.zip".
  std::string device_prefix = inputs.device_id.substr(0, 8);
  const stdfs::path archive =
      inputs.output_dir /
      ("kelvane-logs-" + utc_text(inputs.at, "%Y%m%d-%H%M%S") + "-" + device_prefix + ".zip");
  // Placed inside the output folder, which normally keeps the move of the finished archive within
  // one filesystem.
  const stdfs::path temp = inputs.output_dir / (".tmp-" + bundle_id);
  stdfs::create_directories(temp / "staging", error);
  if (!error) {
    // The mode is narrowed before the database copy or any other content is written; "staging" is
    // reached only through this folder.
    stdfs::permissions(temp, stdfs::perms::owner_all, error);
  }
  if (error) {
    stdfs::remove_all(temp, error);
    return Err(
        vintrel::i18n::t_format(vintrel::i18n::TextKey::DiagTempFolderFailed, {error.message()}));
  }
  auto result = build_in(inputs, temp, archive, bundle_id);
  std::error_code ignored;
  stdfs::remove_all(temp, ignored);
  if (!result) stdfs::remove(archive, ignored);
  return result;
}

Result<ExportResult, std::string> export_bundle(const BuildFacts& facts) {
  // Held in a local, so the slot is released on every return, early errors included, and not
  // before `build` has finished.
  const std::optional<ExportSlot> slot = ExportSlot::try_take();
  if (!slot) return Err(std::string(kBusyText));
  auto documents = app_home::documents_app_dir();
  if (!documents) return Err(documents.error().display());
  auto db = telemetry::app_db_path();
  if (!db) return Err(db.error().display());
  ExportInputs inputs;
  inputs.data_dir = app_home::app_data_dir();
  inputs.db_path = std::move(db).value();
  inputs.output_dir = std::move(documents).value() / std::string(kOutputFolderName);
  inputs.device_id = device::device_id();
  inputs.launch_id = app_telemetry::launch_id();
  if (auto auth = read_file(inputs.data_dir / "auth.json")) inputs.user_id = user_id_of_auth(*auth);
  // One clock reading serves both the archive's name and the manifest's `created_at`, so the two
  // agree.
  inputs.at = std::chrono::system_clock::now();
  inputs.app = facts;
  return build(inputs);
}

std::optional<ExportSlot> ExportSlot::try_take() {
  bool idle = false;
  // Compare and store are one atomic step, so of two simultaneous callers at most one gets the
  // slot.
  if (!g_busy.compare_exchange_strong(idle, true)) return std::nullopt;
  return ExportSlot();
}

ExportSlot::~ExportSlot() {
  // Moving a slot clears `held_` in its source, so the temporary that `try_take` moves into its
  // optional does not free the flag when it is destroyed.
  if (held_) g_busy.store(false);
}

}  // namespace kelvane::diagnostics
