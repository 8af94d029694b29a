/*
 * Stores continuity artifacts as folders of JSON files and decides whether a stored one still
 * matches its source session. A lookup derives the folder from the reference, decodes the artifact
 * and compares a cheap fingerprint first; when that does not settle the matter, it compares the
 * hash. Both marks depend on the kind of source: Kelvane and ZCode sessions are read from
 * databases, ZCode without a fingerprint, and other tools from a file. A write fills a temporary
 * folder beside the target and renames it into place, so the files of one artifact appear
 * together. The keys the to_json functions write must stay in step with those the decoders
 * require.
 */
#include "app/session_continuity/artifact_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/session_continuity/artifact_id.h"
#include "app/session_handoff/database_sources.h"
#include "app/session_handoff/source_inventory.h"
#include "app/sqlite/sqlite.h"
#include "engine/capabilities/digest.h"
#include "engine/capabilities/fs.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_continuity {
namespace {

namespace fs = std::filesystem;
using vintrel::Err;
using vintrel::text::fill_text;

// Reported in the place of a database error when the session id has no row.
constexpr std::string_view kNoRowText = "Query returned no rows";

enum class SourceKind { Kelvane, Zcode, File };

// Trimmed and compared ignoring ASCII case, as the source ids are.
SourceKind kind_of(std::string_view tool) {
  // A name that does not normalise to an id equals neither text and is treated as a file source,
  // where main_wire_path has the last word on it.
  const auto id = session_handoff::normalize_source_id(tool);
  if (id == "kelvane") return SourceKind::Kelvane;
  if (id == "zcode") return SourceKind::Zcode;
  return SourceKind::File;
}

// Shared by all threads, so that two writes of one process never build the same temporary folder
// name.
std::atomic<std::uint64_t>& write_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::string error_text(const std::error_code& error) {
  return error.message();
}

// The whole file, or the system's error.
Result<std::string, std::error_code> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(std::error_code(errno, std::generic_category()));
  std::ostringstream out;
  // Inserting an empty file sets the fail bit of out, not of in. Only in is tested, so an empty
  // file reads as empty text and not as an error.
  out << in.rdbuf();
  if (in.bad()) return Err(std::error_code(errno, std::generic_category()));
  return std::move(out).str();
}

// The bytes a source's hash is taken over.
struct HashInput {
  // For a database source the chosen columns separated by NUL bytes, for a file its whole content.
  std::string bytes;
};

// The first row of a statement over the session id; its failure as "{prefix}{id}:{error}".
template <class Read>
auto read_session_row(sqlite::Connection& db, sqlite::Sql sql, std::string_view prefix,
                      std::string_view session_id, Read read)
    -> decltype(read(std::declval<sqlite::Statement&>())) {
  // The bare Err has to convert to what read returns, so read must yield a Result whose error is a
  // string.
  const auto failed = [&](std::string_view error) {
    return Err(std::string(prefix) + std::string(session_id) + ":" + std::string(error));
  };
  auto statement = db.prepare(sql);
  if (!statement) return failed(statement.error().message);
  if (auto bound = statement->bind_text(1, session_id); !bound)
    return failed(bound.error().message);
  auto row = statement->step();
  if (!row) return failed(row.error().message);
  // A step that succeeds without a row means that the session is not in the table.
  if (!*row) return failed(kNoRowText);
  // Runs while the statement still stands on the row, so read has to copy out what it wants to
  // keep.
  return read(*statement);
}

Result<HashInput, std::string> kelvane_hash_input(const SessionSourceRef& ref) {
  auto parts = split_kelvane_source_path(ref.source_path);
  if (!parts) {
    return Err(
        std::string("Invalid Kelvane source path: expected kelvane.db#sessions/<session-id>"));
  }
  const auto& [db_path, session_id] = *parts;
  auto db = session_handoff::open_readonly_connection(db_path);
  if (!db) return Err(fill_text("Open Kelvane database failed:{}", {db.error().message}));
  return read_session_row(*db, "SELECT updated_at, body FROM sessions WHERE id = ?1",
                          "Read Kelvane session failed:", session_id,
                          [&](sqlite::Statement& row) -> Result<HashInput, std::string> {
                            auto updated = row.int_at(0);
                            // Two levels: the outer one is a failed read, the inner one a NULL
                            // body. NULL is a valid state and is hashed below as empty text.
                            auto body = row.optional_text_at(1);
                            if (!updated || !body) {
                              return Err(
                                  "Read Kelvane session failed:" + session_id + ":" +
                                  (!updated ? updated.error().message : body.error().message));
                            }
                            // The NUL bytes keep neighbouring fields from running together.
                            // Session "s1" with updated_at 5 and body "{}" is hashed as s1, NUL,
                            // 5, NUL, {}. Any change to this layout makes the stored hashes of
                            // Kelvane sessions mismatch.
                            std::string input = session_id;
                            input += '\0';
                            input += std::to_string(*updated);
                            input += '\0';
                            input += body->value_or("");
                            return HashInput{std::move(input)};
                          });
}

Result<HashInput, std::string> zcode_hash_input(const SessionSourceRef& ref) {
  VINTREL_TRY(session_handoff::DbSourcePath parts,
              session_handoff::parse_zcode_source_path(ref.source_path));
  auto db = session_handoff::open_readonly_connection(parts.db_path);
  if (!db) return Err(fill_text("Open ZCode database failed:{}", {db.error().message}));
  // SUM over no rows is NULL; COALESCE makes it 0, so a session without messages still yields
  // three numbers.
  return read_session_row(
      *db,
      "\n                SELECT s.time_updated,\n"
      "                       (SELECT COUNT(*) FROM message m WHERE m.session_id = s.id),\n"
      "                       (SELECT COALESCE(SUM(LENGTH(m.data)), 0) FROM message m WHERE "
      "m.session_id = s.id)\n"
      "                FROM session s\n"
      "                WHERE s.id = ?1\n                ",
      "Read ZCode session failed:", parts.session_id,
      [&](sqlite::Statement& row) -> Result<HashInput, std::string> {
        auto updated = row.int_at(0);
        auto count = row.int_at(1);
        auto length = row.int_at(2);
        if (!updated || !count || !length) {
          // Reports the first column that failed, in the order of the SELECT.
          const auto& error = !updated ? updated.error() : !count ? count.error() : length.error();
          return Err("Read ZCode session failed:" + parts.session_id + ":" + error.message);
        }
        // The messages are measured, not read: session "z1" with time 7 and two messages of 30
        // characters in total gives z1, NUL, 7, NUL, 2:30. A change that keeps both the count and
        // the total length shows up through time_updated alone.
        std::string input = parts.session_id;
        input += '\0';
        input += std::to_string(*updated);
        input += '\0';
        input += std::to_string(*count) + ":" + std::to_string(*length);
        return HashInput{std::move(input)};
      });
}

Result<HashInput, std::string> file_hash_input(const SessionSourceRef& ref) {
  // file_fingerprint resolves the reference with the same call, so hash and fingerprint describe
  // the same file.
  VINTREL_TRY(fs::path wire, session_handoff::main_wire_path(ref.tool, ref.source_path));
  auto bytes = read_all(wire);
  if (!bytes)
    return Err(vintrel::i18n::t_format(vintrel::i18n::TextKey::SourceSessionReadFailed,
                                       {wire.string(), error_text(bytes.error())}));
  return HashInput{std::move(*bytes)};
}

// Each failure gives none instead of an error, because the fingerprint is a shortcut:
// load_fresh_artifact_in then goes on to the hash, and that path reports what went wrong.
std::optional<SourceFingerprint> kelvane_fingerprint(const SessionSourceRef& ref) {
  auto parts = split_kelvane_source_path(ref.source_path);
  if (!parts) return std::nullopt;
  auto db = session_handoff::open_readonly_connection(parts->first);
  if (!db) return std::nullopt;
  auto fingerprint = read_session_row(
      *db, "SELECT updated_at, coalesce(length(body), 0) FROM sessions WHERE id = ?1", "",
      parts->second, [](sqlite::Statement& row) -> Result<SourceFingerprint, std::string> {
        auto updated = row.int_at(0);
        auto length = row.int_at(1);
        // The text is dropped by the caller below, so it can stay empty.
        if (!updated || !length) return Err(std::string());
        // The column's number is taken over unconverted, since fingerprints are compared for
        // equality and nothing else. The clamp keeps a negative length from wrapping to a huge
        // one.
        return SourceFingerprint{*updated,
                                 static_cast<std::uint64_t>(std::max<std::int64_t>(*length, 0))};
      });
  if (!fingerprint) return std::nullopt;
  return *fingerprint;
}

std::optional<SourceFingerprint> file_fingerprint(const SessionSourceRef& ref) {
  auto wire = session_handoff::main_wire_path(ref.tool, ref.source_path);
  if (!wire) return std::nullopt;
  struct stat st {};
  // A file that is missing or dated before 1970 has no fingerprint, which leaves the decision to
  // the hash.
  if (::stat(wire->c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  // Milliseconds since the epoch, with the finer part cut off: 12 s and 345678901 ns give 12000 +
  // 345 = 12345.
  return SourceFingerprint{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                               st.st_mtim.tv_nsec / 1'000'000,
                           static_cast<std::uint64_t>(st.st_size)};
}

json::Json to_json(const SourceFingerprint& fingerprint) {
  json::Json out = json::Json::object();
  out["mtime_ms"] = fingerprint.mtime_ms;
  out["len"] = fingerprint.len;
  return out;
}

// The required and optional calls hand out plain values, and a problem with any of them surfaces
// here through finish. A decoder must therefore pass through this function before it relies on
// what it read. The decoder's error is reduced to its message.
template <class T>
Result<T, std::string> reading(const json::ObjectReader& object, T value) {
  auto done = object.finish(std::move(value));
  if (!done) return Err(std::move(done).error().message);
  return std::move(done).value();
}

Result<ContinuityView, std::string> view_from_json(const json::Json& value) {
  json::ObjectReader object(value, "$.view");
  ContinuityView view;
  view.summary = object.required<std::string>("summary");
  view.next_steps = object.required<std::vector<std::string>>("next_steps");
  view.unresolved_items = object.required<std::vector<std::string>>("unresolved_items");
  view.risk_notes = object.required<std::vector<std::string>>("risk_notes");
  // Kept as JSON for now: a second reader with its own path decodes it after the outer object has
  // been accepted.
  const json::Json evidence = object.required<json::Json>("evidence_summary");
  VINTREL_TRY(view, reading(object, std::move(view)));
  json::ObjectReader counts(evidence, "$.view.evidence_summary");
  // These keys are in camel case, unlike the ones around them. The to_json of EvidenceSummary
  // writes the same spelling, and both have to change together.
  view.evidence_summary.deterministic_facts = counts.required<std::uint64_t>("deterministicFacts");
  view.evidence_summary.carry_forward_items = counts.required<std::uint64_t>("carryForwardItems");
  view.evidence_summary.unknowns = counts.required<std::uint64_t>("unknowns");
  return reading(counts, std::move(view));
}

Result<std::optional<SourceFingerprint>, std::string>
fingerprint_from_json(const std::optional<json::Json>& value) {
  // An artifact without a fingerprint is valid; its freshness then rests on the hash alone.
  if (!value) return std::optional<SourceFingerprint>();
  json::ObjectReader object(*value, "$.source_fingerprint");
  SourceFingerprint fingerprint;
  fingerprint.mtime_ms = object.required<std::int64_t>("mtime_ms");
  fingerprint.len = object.required<std::uint64_t>("len");
  VINTREL_TRY(fingerprint, reading(object, fingerprint));
  return std::optional<SourceFingerprint>(fingerprint);
}

// Written beside the artifact as a record of its source: the path, sizes, hash and number of
// subagents. The freshness lookup does not read it back.
json::Json source_map_of(const ContinuityArtifact& artifact,
                         const session_handoff::SourceInventory& inventory) {
  json::Json source = json::Json::object();
  source["path"] = inventory.source_path;
  source["wire_bytes"] = inventory.main_wire.bytes;
  source["wire_lines"] = inventory.main_wire.lines;
  json::Json out = json::Json::object();
  out["artifact_id"] = artifact.artifact_id;
  out["raw_body_policy"] = inventory.raw_body_policy;
  out["schema_version"] = kArtifactSchemaVersion;
  out["source"] = std::move(source);
  out["source_hash"] = artifact.source_hash;
  out["source_ref"] = session_handoff::to_json(artifact.source_ref);
  out["subagents_count"] = inventory.subagent_total;
  return out;
}

// Made once a generation has succeeded, hence the fixed status and the null error.
json::Json audit_of(const ContinuityArtifact& artifact, std::uint64_t duration_ms) {
  json::Json out = json::Json::object();
  out["artifact_id"] = artifact.artifact_id;
  out["duration_ms"] = duration_ms;
  out["error"] = nullptr;
  out["generated_at"] = artifact.generated_at;
  out["model"] = artifact.model;
  out["schema_version"] = kArtifactSchemaVersion;
  out["status"] = "ok";
  return out;
}

std::uint64_t wall_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A system clock set before the epoch counts as 0 instead of wrapping to a huge number.
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

// Cleanup must not hide the failure that led to it, so its own error is dropped. A path that does
// not exist is no error either.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

json::Json to_json(const EvidenceSummary& evidence) {
  json::Json out = json::Json::object();
  out["deterministicFacts"] = evidence.deterministic_facts;
  out["carryForwardItems"] = evidence.carry_forward_items;
  out["unknowns"] = evidence.unknowns;
  return out;
}

json::Json to_json(const ContinuityView& view) {
  json::Json out = json::Json::object();
  out["summary"] = view.summary;
  out["next_steps"] = view.next_steps;
  out["unresolved_items"] = view.unresolved_items;
  out["risk_notes"] = view.risk_notes;
  out["evidence_summary"] = to_json(view.evidence_summary);
  return out;
}

// Missing values are written as null, not left out, so each stored artifact has the same set of
// keys.
json::Json to_json(const ContinuityArtifact& artifact) {
  json::Json out = json::Json::object();
  out["schema_version"] = artifact.schema_version;
  out["artifact_id"] = artifact.artifact_id;
  out["source_hash"] = artifact.source_hash;
  out["source_fingerprint"] =
      artifact.source_fingerprint ? to_json(*artifact.source_fingerprint) : json::Json(nullptr);
  out["source_ref"] = session_handoff::to_json(artifact.source_ref);
  out["model"] = artifact.model;
  out["generated_at"] = artifact.generated_at;
  out["work_dir"] = json::or_null(artifact.work_dir);
  out["receiver_brief"] = artifact.receiver_brief;
  out["view"] = to_json(artifact.view);
  return out;
}

Result<ContinuityArtifact, std::string> artifact_from_json(const json::Json& value) {
  // Tested before the reader is built, so that a list, a number or a text in the file gives this
  // one message.
  if (!value.is_object())
    return Err(std::string("invalid type: expected struct ContinuityArtifact"));
  json::ObjectReader object(value, "$");
  ContinuityArtifact artifact;
  artifact.schema_version = object.required<std::uint32_t>("schema_version");
  artifact.artifact_id = object.required<std::string>("artifact_id");
  artifact.source_hash = object.required<std::string>("source_hash");
  // The nested values are picked up as raw JSON here and decoded below, after the outer fields
  // have been accepted. A wrong outer field is thus reported before anything inside the nested
  // ones.
  const auto fingerprint = object.optional<json::Json>("source_fingerprint");
  const json::Json source_ref = object.required<json::Json>("source_ref");
  artifact.model = object.required<std::string>("model");
  artifact.generated_at = object.required<std::string>("generated_at");
  artifact.work_dir = object.optional<std::string>("work_dir");
  artifact.receiver_brief = object.required<std::string>("receiver_brief");
  const json::Json view = object.required<json::Json>("view");
  VINTREL_TRY(artifact, reading(object, std::move(artifact)));
  VINTREL_TRY(artifact.source_fingerprint, fingerprint_from_json(fingerprint));
  VINTREL_TRY(artifact.source_ref, session_handoff::source_ref_from_json(source_ref));
  VINTREL_TRY(artifact.view, view_from_json(view));
  return artifact;
}

fs::path artifacts_root(const fs::path& base) {
  return base / "session-continuity" / "artifacts";
}

std::optional<SourceFingerprint> wire_fingerprint(const SessionSourceRef& ref) {
  switch (kind_of(ref.tool)) {
  case SourceKind::Kelvane: return kelvane_fingerprint(ref);
  // Without a fingerprint, each lookup of a stored ZCode artifact computes the hash from the
  // database.
  case SourceKind::Zcode: return std::nullopt;
  case SourceKind::File: return file_fingerprint(ref);
  }
  // No enumerator gets here; the line gives the function a value after the switch.
  return std::nullopt;
}

Result<SourceHash, std::string> compute_source_hash(const SessionSourceRef& ref) {
  // Filled by one of the cases below; a case that fails returns its error, so empty input is never
  // hashed in place of an unreadable source.
  HashInput input;
  switch (kind_of(ref.tool)) {
  case SourceKind::Kelvane: {
    VINTREL_TRY(input, kelvane_hash_input(ref));
    break;
  }
  case SourceKind::Zcode: {
    VINTREL_TRY(input, zcode_hash_input(ref));
    break;
  }
  case SourceKind::File: {
    VINTREL_TRY(input, file_hash_input(ref));
    break;
  }
  }
  return SourceHash{vintrel::capabilities::sha256_hex(input.bytes)};
}

// Three outcomes: the artifact when it is fresh; none when it is absent, has another schema
// version or no longer matches its source; an error when the file cannot be read or decoded, or
// when the source's hash is needed and cannot be computed.
Result<std::optional<ContinuityArtifact>, std::string>
load_fresh_artifact_in(const SessionSourceRef& ref, const fs::path& base) {
  const fs::path file = artifacts_root(base) / artifact_id_for_parts(ref.tool, ref.source_path) /
                        std::string(kArtifactFile);
  std::error_code error;
  // A failed query also answers false, so a folder that cannot be examined counts as having no
  // artifact.
  if (!fs::is_regular_file(file, error)) return std::optional<ContinuityArtifact>();
  auto text = read_all(file);
  if (!text) return Err(fill_text("读取 artifact 失败：{}", {error_text(text.error())}));
  auto parsed = vintrel::json::parse_strict(*text);
  if (!parsed) return Err(fill_text("解析 artifact 失败：{}", {parsed.error().message}));
  auto artifact = artifact_from_json(*parsed);
  if (!artifact) return Err(fill_text("解析 artifact 失败：{}", {artifact.error()}));
  // Looked at after the decoding, so an artifact of another version counts as none when its fields
  // still decode, and as an error otherwise.
  if (artifact->schema_version != kArtifactSchemaVersion)
    return std::optional<ContinuityArtifact>();
  if (artifact->source_fingerprint) {
    const auto current = wire_fingerprint(ref);
    // An equal fingerprint is accepted without reading the content. An unequal one proves nothing
    // yet: a file that was touched but not changed goes from, say, time 1000 and length 50 to 2000
    // and 50, fails here and still passes by its hash below.
    if (current && *current == *artifact->source_fingerprint) {
      return std::optional<ContinuityArtifact>(std::move(*artifact));
    }
  }
  VINTREL_TRY(SourceHash hash, compute_source_hash(ref));
  if (hash.hex != artifact->source_hash) return std::optional<ContinuityArtifact>();
  return std::optional<ContinuityArtifact>(std::move(*artifact));
}

Result<std::optional<ContinuityArtifact>, std::string>
load_fresh_artifact(const SessionSourceRef& ref) {
  return load_fresh_artifact_in(ref, app_home::app_data_dir());
}

bool artifact_matches_model_hint(const ContinuityArtifact& artifact,
                                 std::optional<std::string_view> model_hint) {
  // No hint, or one that is blank after trimming, accepts an artifact of any model. Otherwise the
  // names must be equal, case included: " m1 " matches "m1" but not "M1".
  if (!model_hint) return true;
  const std::string_view hint = vintrel::utf8::trim(*model_hint);
  return hint.empty() || artifact.model == hint;
}

Result<void, std::string> write_artifact_file(const fs::path& folder, std::string_view name,
                                              const json::Json& value) {
  // Sorting the keys makes the text depend on the values and not on the order in which the fields
  // were inserted.
  const std::string text = vintrel::json::dump_pretty(vintrel::json::with_sorted_keys(value));
  auto written = vintrel::capabilities::fs::atomic_replace(folder / std::string(name), text, {});
  if (!written) return Err(fill_text("写入 {} 失败：{}", {name, written.error().message()}));
  return {};
}

// The function that writes a single file is a parameter; write_artifact_atomic passes
// write_artifact_file. Whatever error it returns becomes the result here, after the temporary
// folder has been removed.
Result<void, std::string>
write_artifact_atomic_with(const fs::path& base, const ContinuityArtifact& artifact,
                           const session_handoff::SourceInventory& inventory,
                           std::uint64_t duration_ms, const ArtifactFileWriter& write_file) {
  const fs::path root = artifacts_root(base);
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return Err(fill_text("创建 artifact 根目录失败：{}", {error_text(error)}));

  const fs::path final_dir = root / artifact.artifact_id;
  // Lies under the same root as the target so that the closing rename stays inside one directory.
  // Process id, counter and time keep the names of parallel processes, repeated writes and reused
  // process ids apart: the first write of process 812 for "claude-d592341073e6" starts with
  // ".tmp-claude-d592341073e6-812-0-".
  const fs::path temp_dir =
      root / (".tmp-" + artifact.artifact_id + "-" + std::to_string(::getpid()) + "-" +
              std::to_string(write_counter().fetch_add(1)) + "-" + std::to_string(wall_nanos()));
  // The error this check may set does not linger, since create_directories sets it anew.
  if (fs::exists(temp_dir, error)) remove_quietly(temp_dir);
  fs::create_directories(temp_dir, error);
  if (error) {
    // The cleanup uses an error code of its own, so error still holds the original cause for the
    // message below. A failed attempt may have left part of the path behind.
    remove_quietly(temp_dir);
    return Err(fill_text("创建临时目录失败：{}", {error_text(error)}));
  }
  // From here on the temporary folder exists, so every later failure has to return through this
  // function to clear it away.
  const auto fail = [&](std::string text) -> Result<void, std::string> {
    remove_quietly(temp_dir);
    return Err(std::move(text));
  };
  const std::pair<std::string_view, json::Json> files[] = {
      {kArtifactFile, to_json(artifact)},
      {kSourceMapFile, source_map_of(artifact, inventory)},
      {kAuditFile, audit_of(artifact, duration_ms)},
  };
  // The first failed file ends the write. The final folder has not been touched by then, so an
  // earlier artifact stays readable.
  for (const auto& [name, value] : files) {
    if (auto written = write_file(temp_dir, name, value); !written) {
      return fail(std::move(written).error());
    }
  }
  // A rename does not replace a folder that has files in it, so the old one has to go first. It is
  // removed only once all the new files are written.
  if (fs::exists(final_dir, error)) {
    fs::remove_all(final_dir, error);
    if (error) return fail(fill_text("清理过期 artifact 失败：{}", {error_text(error)}));
  }
  // Puts the complete folder in place in one step, so a reader never finds it with some of its
  // files missing.
  fs::rename(temp_dir, final_dir, error);
  if (error) return fail(fill_text("落盘 artifact 失败：{}", {error_text(error)}));
  return {};
}

Result<void, std::string> write_artifact_atomic(const fs::path& base,
                                                const ContinuityArtifact& artifact,
                                                const session_handoff::SourceInventory& inventory,
                                                std::uint64_t duration_ms) {
  return write_artifact_atomic_with(base, artifact, inventory, duration_ms, write_artifact_file);
}

}  // namespace kelvane::session_continuity
