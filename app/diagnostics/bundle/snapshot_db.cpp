#include "app/diagnostics/bundle/snapshot_db.h"

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "app/diagnostics/bundle/redact.h"
#include "app/sqlite/sqlite.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::diagnostics::snapshot_db {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;

std::string prefixed(vintrel::i18n::TextKey failure, const sqlite::Error& error) {
  return vintrel::i18n::t_format(failure, {error.message});
}

// Double-quoted, inner quotes doubled: a name read from sqlite_master as an identifier.
std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

struct Row {
  std::string id;
  std::string body;
  std::optional<std::string> display;
};

// Every name the statement's first column gives (rows that cannot be read are skipped).
Result<std::vector<std::string>, std::string> names_of(sqlite::Connection& copy, sqlite::Sql query,
                                                       std::optional<std::string_view> bound) {
  auto listed = copy.prepare(query);
  if (!listed) return Err(listed.error().message);
  if (bound) {
    if (auto bind = listed->bind_text(1, *bound); !bind) return Err(bind.error().message);
  }
  std::vector<std::string> names;
  for (;;) {
    auto more = listed->step();
    if (!more) return Err(more.error().message);
    if (!*more) break;
    if (auto name = listed->text_at(0)) names.push_back(std::move(name).value());
  }
  return names;
}

// Runs `statement` followed by each name as an identifier, one name at a time.
Result<void, std::string> run_on_each(sqlite::Connection& copy, std::string_view statement,
                                      const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string text = std::string(statement) + quoted_identifier(name) + ";";
    if (auto done = copy.execute(sqlite::Sql::trusted(text)); !done) {
      return Err(done.error().message);
    }
  }
  return {};
}

// A text of any table: a JSON object or array has its image data stripped and its texts
// scrubbed, any other text is scrubbed as it is.
std::string scrub_cell(const std::string& text, DbRedaction& done) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  const bool container = first != std::string::npos && (text[first] == '{' || text[first] == '[');
  return container ? strip_images_in_json(text, done) : scrub_text(text);
}

// Scrubs every text of every column of `table` (the sessions' conversations and displays are
// done already) in place, row by row.
Result<void, std::string> scrub_table(sqlite::Connection& copy, const std::string& table,
                                      DbRedaction& done) {
  VINTREL_TRY(std::vector<std::string> columns,
              names_of(copy, "SELECT name FROM pragma_table_info(?1)", table));
  if (table == "sessions") {
    std::erase_if(columns, [](const std::string& c) { return c == "body" || c == "display"; });
  }
  if (columns.empty()) return {};
  std::string select = "SELECT rowid";
  for (const std::string& column : columns) select += ", " + quoted_identifier(column);
  select += " FROM " + quoted_identifier(table);
  struct Change {
    std::int64_t rowid = 0;
    std::size_t column = 0;
    std::string text;
  };
  std::vector<Change> changes;
  {
    auto rows = copy.prepare(sqlite::Sql::trusted(select));
    if (!rows) return Err(rows.error().message);
    for (;;) {
      auto more = rows->step();
      if (!more) return Err(more.error().message);
      if (!*more) break;
      auto rowid = rows->int_at(0);
      if (!rowid) continue;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        auto text = rows->text_at(static_cast<int>(i + 1));
        if (!text) continue;  // not a text
        std::string scrubbed = scrub_cell(*text, done);
        if (scrubbed != *text) changes.push_back({*rowid, i, std::move(scrubbed)});
      }
    }
  }
  // OR REPLACE: two keys scrubbed to the same marker keep one row rather than fail the export.
  for (const Change& change : changes) {
    const std::string update = "UPDATE OR REPLACE " + quoted_identifier(table) + " SET " +
                               quoted_identifier(columns[change.column]) + " = ?1 WHERE rowid = ?2";
    auto statement = copy.prepare(sqlite::Sql::trusted(update));
    if (!statement) return Err(statement.error().message);
    auto written = statement->bind_text(1, change.text);
    if (written) written = statement->bind_int(2, change.rowid);
    if (written) written = statement->run();
    if (!written) return Err(written.error().message);
  }
  return {};
}

// Beyond the sessions, the copy holds what a crash leaves behind (the running turn's text, the
// in-flight turn's prompt) and the telemetry: every text of every table is scrubbed. A virtual
// table (an index of other tables' text) goes whole, and so does a table without row ids, which
// cannot be rewritten row by row here.
Result<void, std::string> scrub_every_table(sqlite::Connection& copy, DbRedaction& done) {
  // The tables of a kind ("table" or "virtual") and of a row-id form ("0", or "1" without row ids),
  // the database's own left aside.
  constexpr sqlite::Sql kTablesOfKind =
      "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type || ':' || wr = ?1 AND "
      "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";
  VINTREL_TRY(std::vector<std::string> virtual_tables, names_of(copy, kTablesOfKind, "virtual:0"));
  VINTREL_TRY_VOID(run_on_each(copy, "DROP TABLE IF EXISTS ", virtual_tables));
  VINTREL_TRY(std::vector<std::string> keyless, names_of(copy, kTablesOfKind, "table:1"));
  VINTREL_TRY_VOID(run_on_each(copy, "DELETE FROM ", keyless));
  VINTREL_TRY(std::vector<std::string> tables, names_of(copy, kTablesOfKind, "table:0"));
  for (const std::string& table : tables) VINTREL_TRY_VOID(scrub_table(copy, table, done));
  return {};
}

Result<void, std::string> reduce(sqlite::Connection& copy, const stdfs::path& copy_path,
                                 std::uint64_t budget, DbRedaction& done) {
  // Every trigger, not only those of the sessions: rewriting the other tables' texts below must
  // not set one off.
  VINTREL_TRY(std::vector<std::string> triggers,
              names_of(copy, "SELECT name FROM sqlite_master WHERE type='trigger'", std::nullopt));
  VINTREL_TRY_VOID(run_on_each(copy, "DROP TRIGGER IF EXISTS ", triggers));
  if (auto dropped = copy.execute("DROP TABLE IF EXISTS sessions_fts;"); !dropped) {
    return Err(prefixed(vintrel::i18n::TextKey::DiagDropIndexFailed, dropped.error()));
  }
  done.fts_dropped = true;

  std::vector<Row> rows;
  {
    auto select = copy.prepare("SELECT id, body, display FROM sessions");
    if (!select) return Err(select.error().message);
    for (;;) {
      auto more = select->step();
      if (!more) return Err(more.error().message);
      if (!*more) break;
      auto id = select->text_at(0);
      auto body = select->text_at(1);
      auto display = select->optional_text_at(2);
      if (!id || !body || !display) continue;
      rows.push_back({std::move(id).value(), std::move(body).value(), std::move(display).value()});
    }
  }
  auto update = copy.prepare("UPDATE sessions SET body = ?1, display = ?2 WHERE id = ?3");
  if (!update) return Err(update.error().message);
  for (const Row& row : rows) {
    std::optional<std::string> display;
    if (row.display) display = strip_images_in_json(*row.display, done);
    update->reset();
    auto written = update->bind_text(1, strip_images_in_json(row.body, done));
    if (written) written = update->bind_text_or_null(2, display);
    if (written) written = update->bind_text(3, row.id);
    if (written) written = update->run();
    if (!written) return Err(written.error().message);
  }
  VINTREL_TRY_VOID(scrub_every_table(copy, done));
  // The compaction also leaves none of the replaced texts in free pages.
  if (auto vacuumed = copy.execute("VACUUM;"); !vacuumed) return Err(vacuumed.error().message);

  std::error_code size_error;
  const std::uintmax_t size = stdfs::file_size(copy_path, size_error);
  if (!size_error && size > budget) {
    if (auto emptied = copy.execute("DELETE FROM sessions; VACUUM;"); !emptied) {
      return Err(emptied.error().message);
    }
    done.sessions_dropped_for_size = true;
  }
  return {};
}

}  // namespace

void strip_image_data(Json& value, DbRedaction& counters) {
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (name == "images" && member.is_array()) {
        for (Json& image : member) {
          const auto data = image.is_object() ? image.find("data") : image.end();
          if (image.is_object() && data != image.end() && data->is_string()) {
            const std::size_t length = data->get_ref<const std::string&>().size();
            *data = "<stripped " + std::to_string(length) + " bytes>";
            ++counters.images_stripped;
            counters.images_bytes_stripped += length;
          }
        }
      } else {
        strip_image_data(member, counters);
      }
    }
  } else if (value.is_array()) {
    for (Json& element : value) strip_image_data(element, counters);
  } else if (value.is_string()) {
    std::string scrubbed = scrub_text(value.get_ref<const std::string&>());
    if (scrubbed != value.get_ref<const std::string&>()) value = std::move(scrubbed);
  }
}

std::string strip_images_in_json(std::string_view text, DbRedaction& counters) {
  Json value = vintrel::json::parse_or_discarded(text);
  if (value.is_discarded()) return scrub_text(text);
  strip_image_data(value, counters);
  return vintrel::json::dump(value);
}

Result<DbRedaction, std::string> snapshot_inner(const stdfs::path& source, const stdfs::path& copy,
                                                std::uint64_t budget_bytes) {
  std::error_code exists_error;
  if (stdfs::exists(copy, exists_error)) {
    std::error_code removed;
    if (!stdfs::remove(copy, removed) && removed) {
      stdfs::remove(copy, removed);
      return Err(
          vintrel::i18n::t_format(vintrel::i18n::TextKey::DiagOldCopyFailed, {removed.message()}));
    }
  }
  auto result = [&]() -> Result<DbRedaction, std::string> {
    {
      // Read-only: the export never creates a database where there was none, nor writes the
      // live one.
      auto live = sqlite::Connection::open(source, sqlite::kOpenReadOnly);
      if (!live) return Err(prefixed(vintrel::i18n::TextKey::DiagOpenDbFailed, live.error()));
      (void)live->set_busy_timeout(std::chrono::seconds(5));
      auto into = live->prepare("VACUUM INTO ?1");
      if (!into) return Err(prefixed(vintrel::i18n::TextKey::DiagCopyDbFailed, into.error()));
      auto copied = into->bind_text(1, vintrel::utf8::decode_lossy(copy.string()));
      if (copied) copied = into->run();
      if (!copied) return Err(prefixed(vintrel::i18n::TextKey::DiagCopyDbFailed, copied.error()));
    }
    auto opened = sqlite::Connection::open(copy, sqlite::kOpenReadWrite);
    if (!opened) return Err(prefixed(vintrel::i18n::TextKey::DiagOpenCopyFailed, opened.error()));
    DbRedaction done;
    if (auto reduced = reduce(*opened, copy, budget_bytes, done); !reduced) {
      return Err(std::move(reduced).error());
    }
    return done;
  }();
  if (!result) {
    std::error_code ignored;
    stdfs::remove(copy, ignored);
  }
  return result;
}

}  // namespace kelvane::diagnostics::snapshot_db
