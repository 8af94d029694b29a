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

Result<void, std::string> reduce(sqlite::Connection& copy, const stdfs::path& copy_path,
                                 std::uint64_t budget, DbRedaction& done) {
  std::vector<std::string> triggers;
  {
    auto listed = copy.prepare("SELECT name FROM sqlite_master WHERE type='trigger' "
                               "AND (tbl_name='sessions' OR name LIKE 'sessions_fts%')");
    if (!listed) return Err(listed.error().message);
    for (;;) {
      auto more = listed->step();
      if (!more) return Err(more.error().message);
      if (!*more) break;
      if (auto name = listed->text_at(0)) triggers.push_back(std::move(name).value());
    }
  }
  for (const std::string& name : triggers) {
    const std::string drop = "DROP TRIGGER IF EXISTS " + quoted_identifier(name) + ";";
    if (auto dropped = copy.execute(sqlite::Sql::trusted(drop)); !dropped) {
      return Err(dropped.error().message);
    }
  }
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
