/*
 * Reads one session at a time out of two SQLite databases and turns its stored conversation into
 * message values. A source path is first split into a database file and a session id, which are
 * the inputs of the row readers. The single-row readers share one helper that makes a missing row
 * an error, while the ZCode messages come from two list queries joined in memory by message id.
 * Kelvane keeps its whole conversation as JSON text in the row, so that conversion needs no
 * further query. Rows whose JSON does not parse are skipped for ZCode, but an unparsable Kelvane
 * body fails the call.
 */
#include "app/session_handoff/database_sources.h"

#include <map>
#include <utility>

#include "app/session_handoff/source_text.h"
#include "app/session_handoff/sources.h"
#include "app/sqlite/sqlite.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_handoff {
namespace {

namespace fs = std::filesystem;
using vintrel::text::fill_text;

// The statements are the readers' contract with the two schemas; their text is fixed.
constexpr sqlite::Sql kZcodeSessionRow =
    "\n        SELECT id, title, directory, time_created, time_updated\n        FROM session\n"
    "        WHERE id = ?1\n        ";
// Columns are read by position in read_kelvane_session_record, from 0 for id to 7 for display, so
// a change in this list must be made there too. Only display is read as optional.
constexpr sqlite::Sql kKelvaneSessionRecord =
    "\n        SELECT id, working_dir, name, created_at, updated_at, message_count, body, display\n"
    "        FROM sessions\n        WHERE id = ?1\n        ";
// The id comes last in the ordering so that rows with equal sequence and time still come back in a
// fixed order.
constexpr sqlite::Sql kZcodeMessages =
    "SELECT id, data FROM message WHERE session_id = ?1 ORDER BY sequence, time_created, id";
// The owning message's id comes first because it becomes the grouping key. Ordering over the whole
// session is enough to keep the parts of each message in order, since grouping only appends.
constexpr sqlite::Sql kZcodeParts =
    "SELECT message_id, data FROM part WHERE session_id = ?1 ORDER BY sequence, time_created, id";

// What tells the two kinds of source path apart: the marker between path and id, and the error
// texts for a path that breaks the form.
struct Separator {
  std::string_view text;
  std::string_view missing;
  std::string_view empty;
};

// Neither marker contains the other, as "#sessions/" has an "s" before its slash, so a path with
// only one kind of marker is refused by the other parser.
constexpr Separator kZcodeSeparator{
    "#session/", "Invalid ZCode source path: expected db.sqlite#session/<session-id>",
    "Invalid ZCode source path: empty db path or session id"};
constexpr Separator kKelvaneSeparator{
    "#sessions/", "Invalid Kelvane source path: expected kelvane.db#sessions/<session-id>",
    "Invalid Kelvane source path: empty db path or session id"};

// "/a/db.sqlite#session/s1" gives {"/a/db.sqlite", "s1"}, while "/a/db.sqlite#session/" has a
// blank id and gives the `empty` error.
Result<DbSourcePath, std::string> split_source_path(std::string_view path, const Separator& sep) {
  const std::string text = vintrel::utf8::decode_lossy(path);
  // The last marker wins, so a directory name may contain one: "/x#session/y/db.sqlite#session/7"
  // still yields the id "7". An id therefore can't contain the marker itself.
  const std::size_t at = text.rfind(sep.text);
  if (at == std::string::npos) return Err(std::string(sep.missing));
  DbSourcePath parts{text.substr(0, at), text.substr(at + sep.text.size())};
  if (is_blank(parts.db_path) || is_blank(parts.session_id)) return Err(std::string(sep.empty));
  return parts;
}

// Runs a statement that must give one row, with the id bound to ?1; `read` takes the row.
template <class Row, class Read>
Result<Row, std::string> read_one_row(const fs::path& db_path, sqlite::Sql sql, std::string_view id,
                                      std::string_view failed, Read read) {
  VINTREL_TRY(sqlite::Connection db, open_readonly_db(db_path));
  // Every failure after opening goes through here, which fills the two placeholders of `failed`
  // with the id and the database's message. A failure to open returns earlier with the text of
  // open_readonly_db alone.
  auto fail = [&](const sqlite::Error& error) {
    return Err(fill_text(failed, {id, error.message}));
  };
  // Declared after `db`, so it is destroyed before the connection it was prepared on.
  auto statement = db.prepare(sql);
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind_text(1, id); !bound) return fail(bound.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  // Stepping to no row is not a database error, so one is made here. For id "s1" the ZCode reader
  // then reports "Read ZCode session failed:s1:Query returned no rows".
  if (!*row) return fail(sqlite::Error{sqlite::ErrorKind::NotFound, 0, "Query returned no rows"});
  Result<Row, sqlite::Error> value = read(*statement);
  if (!value) return fail(value.error());
  return std::move(*value);
}

// A message id and a JSON text: the message's own data, or the data of one part that belongs to
// it.
struct TextPair {
  std::string first;
  std::string second;
};

// Every row of a (key, data) statement over the session's rows.
Result<std::vector<TextPair>, std::string> read_pairs(sqlite::Connection& db, sqlite::Sql sql,
                                                      std::string_view id,
                                                      std::string_view query_failed,
                                                      std::string_view read_failed) {
  auto statement = db.prepare(sql);
  if (!statement) return Err(fill_text(query_failed, {id, statement.error().message}));
  if (auto bound = statement->bind_text(1, id); !bound) {
    return Err(fill_text(query_failed, {id, bound.error().message}));
  }
  std::vector<TextPair> pairs;
  while (true) {
    auto row = statement->step();
    if (!row) return Err(fill_text(query_failed, {id, row.error().message}));
    // The only successful way out. An error on a later row drops the pairs gathered so far, so a
    // caller never gets a partial list.
    if (!*row) return pairs;
    auto first = statement->text_at(0);
    // `read_failed` has a single placeholder and gets no id, unlike `query_failed`.
    if (!first) return Err(fill_text(read_failed, {first.error().message}));
    auto second = statement->text_at(1);
    if (!second) return Err(fill_text(read_failed, {second.error().message}));
    pairs.push_back({std::move(*first), std::move(*second)});
  }
}

// One message's parts sorted by use. The outputs stay apart from the calls because each becomes a
// "tool" message of its own.
struct ConvertedParts {
  std::string text;
  json::Json tool_calls = json::Json::array();
  std::vector<std::string> outputs;
};

// Text parts are joined with nothing between them, so "Hel" and "lo" give "Hello". Parts of other
// types than "text" and "tool" are ignored.
ConvertedParts convert_parts(const std::vector<json::Json>& parts) {
  ConvertedParts out;
  for (const json::Json& part : parts) {
    const std::string* type = find_string(part, "type");
    if (type == nullptr) continue;
    if (*type == "text") {
      if (const std::string* text = find_string(part, "text")) out.text += *text;
      continue;
    }
    if (*type != "tool") continue;
    const json::Json* state = find_member(part, "state");
    // A tool part without a name adds no call, but its output below is still kept.
    if (const std::string* name = find_string(part, "tool")) {
      const json::Json* input = state == nullptr ? nullptr : find_member(*state, "input");
      json::Json call = json::Json::object();
      call["name"] = *name;
      // Without an input the call gets an empty object, so "arguments" is present on every call
      // built here.
      call["arguments"] = input == nullptr ? json::Json::object() : *input;
      out.tool_calls.push_back(std::move(call));
    }
    const std::string* output = state == nullptr ? nullptr : find_string(*state, "output");
    if (output != nullptr && !is_blank(*output)) {
      out.outputs.emplace_back(vintrel::utf8::take_chars(*output, kZcodeToolOutputChars));
    }
  }
  return out;
}

json::Json message_value(std::string_view role, std::string text) {
  json::Json value = json::Json::object();
  value["role"] = role;
  value["text"] = std::move(text);
  return value;
}

}  // namespace

Result<DbSourcePath, std::string> parse_zcode_source_path(std::string_view path) {
  return split_source_path(path, kZcodeSeparator);
}

Result<DbSourcePath, std::string> parse_kelvane_source_path(std::string_view path) {
  return split_source_path(path, kKelvaneSeparator);
}

Result<ZcodeSessionRow, std::string> read_zcode_session_row(const fs::path& db,
                                                            std::string_view session_id) {
  return read_one_row<ZcodeSessionRow>(
      db, kZcodeSessionRow, session_id, "Read ZCode session failed:{}:{}",
      [](const sqlite::Statement& row) -> Result<ZcodeSessionRow, sqlite::Error> {
        ZcodeSessionRow out;
        // The indexes follow the select list of kZcodeSessionRow. The first column that can't be
        // read ends the lambda, and read_one_row puts the session id into the error.
        VINTREL_TRY(out.id, row.text_at(0));
        VINTREL_TRY(out.title, row.optional_text_at(1));
        VINTREL_TRY(out.directory, row.optional_text_at(2));
        VINTREL_TRY(out.time_created, row.int_at(3));
        VINTREL_TRY(out.time_updated, row.int_at(4));
        return out;
      });
}

Result<KelvaneSessionRecord, std::string> read_kelvane_session_record(const fs::path& db,
                                                                      std::string_view session_id) {
  return read_one_row<KelvaneSessionRecord>(
      db, kKelvaneSessionRecord, session_id, "Read Kelvane session failed:{}:{}",
      [](const sqlite::Statement& row) -> Result<KelvaneSessionRecord, sqlite::Error> {
        KelvaneSessionRecord out;
        VINTREL_TRY(out.id, row.text_at(0));
        VINTREL_TRY(out.working_dir, row.text_at(1));
        VINTREL_TRY(out.name, row.text_at(2));
        VINTREL_TRY(out.created_at, row.int_at(3));
        VINTREL_TRY(out.updated_at, row.int_at(4));
        VINTREL_TRY(out.message_count, row.int_at(5));
        VINTREL_TRY(out.body, row.text_at(6));
        VINTREL_TRY(out.display, row.optional_text_at(7));
        return out;
      });
}

// Loads all messages, then all parts, and joins them by message id. An assistant message with the
// text "ok" and one finished tool call gives two values: the assistant one with its call, then a
// "tool" one with the output.
Result<std::vector<json::Box>, std::string> zcode_body_messages(const fs::path& db_path,
                                                                std::string_view session_id) {
  VINTREL_TRY(sqlite::Connection db, open_readonly_db(db_path));
  VINTREL_TRY(std::vector<TextPair> messages,
              read_pairs(db, kZcodeMessages, session_id, "Query ZCode messages failed:{}:{}",
                         "Read ZCode message failed:{}"));
  VINTREL_TRY(std::vector<TextPair> part_rows,
              read_pairs(db, kZcodeParts, session_id, "Query ZCode parts failed:{}:{}",
                         "Read ZCode part failed:{}"));
  std::map<std::string, std::vector<json::Json>, std::less<>> parts_by_message;
  for (TextPair& row : part_rows) {
    json::Json data = json::parse_or_discarded(row.second);
    // One unreadable part costs only itself; the rest of its message is still converted.
    if (data.is_discarded()) continue;
    parts_by_message[row.first].push_back(std::move(data));
  }
  // A named empty list lets the choice below bind by reference, so the found parts are not copied.
  static const std::vector<json::Json> kNoParts;
  std::vector<json::Box> out;
  for (const TextPair& message : messages) {
    const json::Json data = json::parse_or_discarded(message.second);
    if (data.is_discarded()) continue;
    const std::string* role_text = find_string(data, "role");
    // A missing role becomes an empty view, which matches neither role below, so the message is
    // skipped. The view points into `data` and is valid for this pass of the loop only.
    const std::string_view role = role_text == nullptr ? std::string_view() : *role_text;
    const auto found = parts_by_message.find(message.first);
    ConvertedParts parts =
        convert_parts(found == parts_by_message.end() ? kNoParts : found->second);
    // Only text is taken from a user message; calls or outputs among its parts are dropped.
    if (role == "user") {
      if (!is_blank(parts.text)) out.emplace_back(message_value("user", std::move(parts.text)));
      continue;
    }
    if (role != "assistant") continue;
    // An assistant message with calls but no text is kept. One with neither gets no value of its
    // own, yet its outputs are still added below.
    if (!is_blank(parts.text) || !parts.tool_calls.empty()) {
      json::Json value = message_value("assistant", std::move(parts.text));
      value["tool_calls"] = std::move(parts.tool_calls);
      out.emplace_back(std::move(value));
    }
    for (std::string& output : parts.outputs) {
      out.emplace_back(message_value("tool", std::move(output)));
    }
  }
  return out;
}

Result<std::vector<json::Box>, std::string>
kelvane_body_messages(const KelvaneSessionRecord& record) {
  // Parsed with the depth limit: the body is read from a file anyone could have written.
  const json::Json body = json::parse_or_discarded(record.body);
  if (body.is_discarded()) {
    // The first parse gives no reason, so the text is parsed again just for the error message. The
    // fixed reason covers a body that the strict parser accepts although the first one refused it.
    auto strict = json::parse_strict(record.body);
    const std::string reason = strict ? "invalid JSON" : strict.error().message;
    return Err(fill_text("Parse Kelvane session body failed:{}:{}", {record.id, reason}));
  }
  std::vector<json::Box> out;
  const json::Json* messages = find_member(body, "messages");
  // A body that is valid JSON but has no message array counts as an empty conversation, not as an
  // error.
  if (messages == nullptr || !messages->is_array()) return out;
  out.reserve(messages->size());
  for (const json::Json& message : *messages) out.emplace_back(message);
  return out;
}

}  // namespace kelvane::session_handoff
