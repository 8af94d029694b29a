/*
 * Sends new telemetry rows from the local database to an HTTP endpoint as newline-separated JSON,
 * again and again on a timer. spawn_export_loop fills in missing settings and starts a task that
 * runs run_loop, which builds one ExportState and calls export_once on each tick that is not
 * skipped. A pass reads rows after the stored cursors, signs and posts them, and moves the cursors
 * only after a 2xx answer. A failed pass therefore leaves its rows to be read again by a later
 * one.
 */
#include "app/kernel_host/telemetry_export/export_loop.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/kernel_host/app_telemetry/app_events.h"
#include "app/kernel_host/telemetry/database.h"
#include "app/kernel_host/telemetry_export/sources.h"
#include "app/kernel_host/version.h"
#include "app/telemetry_env/telemetry_env.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::telemetry_export {
namespace {

using vintrel::Err;

// The most of an error body that is read before its first 500 characters are kept.
constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

// The "SQLite" prefix is what classify_export_err looks for when it picks the kind "sqlite".
std::string db_error(const sqlite::Error& error) {
  return "SQLite: " + error.message;
}

// The error's own text, then each cause, joined by ": ".
std::string chain_text(const vintrel::http::HttpError& error) {
  std::string text;
  for (const auto& link : error.chain) {
    if (!text.empty()) text += ": ";
    text += link.text;
  }
  return text;
}

// The events of one pass together with the row positions they reach. The positions outlive the
// events, which export_once clears once the body is built.
struct Batch {
  std::vector<Event> events;
  Delivered delivered;
};

template <class Row>
std::int64_t row_number(const Row& row) {
  // Row types differ in the name of their number. The choice is made at compile time, so a type
  // needs just one of the two fields, and rowid wins if it has both.
  if constexpr (requires { row.rowid; }) {
    return row.rowid;
  } else {
    return row.id;
  }
}

// Appends the events of `rows` and notes the source's largest row number.
template <class Rows, class Convert>
void add_rows(Batch& batch, Source source, const Rows& rows, const Envelope& envelope,
              Convert convert) {
  for (const auto& row : rows) {
    batch.events.push_back(convert(envelope, row));
    auto& largest = batch.delivered.largest[static_cast<std::size_t>(source)];
    // The first row is compared with itself because largest is still unset. Rows need not be
    // sorted: numbers 7, 9, 8 leave 9.
    largest = std::max(largest.value_or(row_number(row)), row_number(row));
  }
}

// The cursor table is created before the cursors are read from it. Events are gathered source by
// source, so the body is grouped by source and not ordered by time across them.
vintrel::Result<Batch, sqlite::Error> read_batch(sqlite::Connection& db, const ExportState& state) {
  VINTREL_TRY_VOID(create_cursor_table(db));
  VINTREL_TRY(const SourceTables present, prepare_source_tables(db));
  std::array<std::int64_t, kSourceCount> after{};
  // Position i belongs to table i, and the lookups below index with the Source value, so
  // kSourceTables and Source must keep the same order.
  for (std::size_t i = 0; i < kSourceCount; ++i) after[i] = get_cursor(db, kSourceTables[i]);
  // Capped first because a larger size_t would turn negative in the cast. The limit is passed to
  // each reader separately, so a pass can hold more events than config.batch: with 500 and all
  // seven tables present, up to 3500.
  const auto limit = static_cast<std::int64_t>(
      std::min<std::size_t>(state.config.batch, std::numeric_limits<std::int64_t>::max()));
  const auto position = [&](Source s) {
    return after[static_cast<std::size_t>(s)];
  };
  // A source whose table is not present is passed over, so its absence does not fail the other
  // sources.
  const auto has = [&](Source s) {
    return present[static_cast<std::size_t>(s)];
  };
  const Envelope& envelope = state.envelope;

  Batch batch;
  if (has(Source::Turn)) {
    VINTREL_TRY(TurnRead turns, read_new_turns(db, position(Source::Turn), limit));
    // Kept apart from largest, which is set only by rows that became events; an empty pass still
    // hands this number to advance_empty_pass.
    batch.delivered.turn_highest_rowid = turns.highest_rowid;
    add_rows(batch, Source::Turn, turns.rows, envelope, turn_to_event);
  }
  if (has(Source::Tool)) {
    VINTREL_TRY(auto rows, read_new_tools(db, position(Source::Tool), limit));
    add_rows(batch, Source::Tool, rows, envelope, tool_to_event);
  }
  if (has(Source::App)) {
    VINTREL_TRY(auto rows, read_new_app(db, position(Source::App), limit));
    add_rows(batch, Source::App, rows, envelope, app_to_event);
  }
  if (has(Source::Chat)) {
    VINTREL_TRY(auto rows, read_new_chats(db, position(Source::Chat), limit));
    add_rows(batch, Source::Chat, rows, envelope, chat_to_event);
  }
  if (has(Source::Goal)) {
    VINTREL_TRY(auto rows, read_new_goals(db, position(Source::Goal), limit));
    add_rows(batch, Source::Goal, rows, envelope, goal_to_event);
  }
  if (has(Source::Approval)) {
    VINTREL_TRY(auto rows, read_new_approvals(db, position(Source::Approval), limit));
    add_rows(batch, Source::Approval, rows, envelope, approval_to_event);
  }
  if (has(Source::Hook)) {
    VINTREL_TRY(auto rows, read_new_hooks(db, position(Source::Hook), limit));
    add_rows(batch, Source::Hook, rows, envelope, hook_to_event);
  }
  return batch;
}

void log_line(const ExportState& state, const std::string& line) {
  append_export_log(line, *state.clock);
}

}  // namespace

std::string build_ndjson(const std::vector<Event>& events) {
  std::string body;
  for (const Event& event : events) {
    // The indent of -1 keeps each event on one line, which the format depends on, and line feeds
    // inside strings are escaped. The replace handler puts U+FFFD in place of invalid UTF-8, where
    // the default handler would throw and stop the whole batch.
    body += event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    body += '\n';
  }
  return body;
}

std::string_view classify_export_err(std::string_view error) {
  const auto has = [error](std::string_view part) {
    return error.find(part) != std::string_view::npos;
  };
  // Tested first because this error also quotes the response body: a 504 whose body says "timed
  // out" must stay http_status and not become network.
  if (has("收集服务返回")) return "http_status";
  if (has("KELVANE_TELEMETRY_KEY") || has("缺少 KELVANE_TELEMETRY")) return "sign_config";
  if (has("error sending request") || has("timed out") || has("dns error") || has("Connect") ||
      has("connection")) {
    return "network";
  }
  if (has("sqlite") || has("SQLite")) return "sqlite";
  return "other";
}

// Known codes get their reason, as in "404 Not Found"; a code outside the table, such as 418,
// gives the bare number.
std::string status_text(std::uint16_t status) {
  static constexpr std::pair<std::uint16_t, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {408, "Request Timeout"},
      {413, "Payload Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  std::string text = std::to_string(status);
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return text + " " + std::string(reason);
  }
  return text;
}

// Returns the number of events sent, 0 when there was nothing to send. An error can also come
// after the server accepted the batch, if storing the new positions fails.
vintrel::Result<std::size_t, std::string> export_once(const ExportState& state,
                                                      std::string_view endpoint_url,
                                                      const vintrel::CancellationToken& cancel) {
  const vintrel::Clock& clock = *state.clock;
  Batch batch;
  {
    auto db = telemetry::open_app_db(state.db_path);
    if (!db) return Err("SQLite: " + db.error());
    auto read = read_batch(*db, state);
    if (!read) return Err(db_error(read.error()));
    batch = std::move(read).value();
    // No request is made for an empty pass, but the highest turn row read is still handed on to be
    // stored.
    if (batch.events.empty()) {
      auto moved = advance_empty_pass(*db, batch.delivered.turn_highest_rowid);
      if (!moved) return Err(db_error(moved.error()));
      return std::size_t{0};
    }
  }  // The connection stays closed while the request is in flight.

  // Counted before the events are cleared, since the log lines and the return value need the
  // number after the request.
  const std::size_t events = batch.events.size();
  const std::string body = build_ndjson(batch.events);
  batch.events.clear();
  const std::string& device = state.envelope.device_id;
  const std::string& app = state.envelope.app_version;
  const std::string diag = sign_diag(state.config);
  const std::string common = " device=" + device + " app=" + app + " " + diag;
  const std::string url(endpoint_url);

  // Signed only now because the signature covers the finished body; the same string is posted
  // below. An error here ends the pass before any request is made.
  auto headers = state.config.signed_headers(url, device, body, clock);
  if (!headers) {
    log_line(state, "fail kind=sign_config endpoint=" + url + " events=" + std::to_string(events) +
                        common + " err=" + headers.error());
    return Err(headers.error());
  }
  const std::string signed_text = headers->empty() ? "no" : "yes";
  const std::string sizes =
      " events=" + std::to_string(events) + " bytes=" + std::to_string(body.size());

  auto request = vintrel::http::HttpRequest::post(url, body);
  request.header("content-type", "application/x-ndjson").header("x-kelvane-schema", "1");
  for (auto& [name, value] : *headers) request.sensitive_header(name, value);
  // The client is null when run_loop could not build it. Each pass with events then ends here with
  // no fail line of its own, and the loop's retry line reports it as "other".
  if (!state.client) return Err(std::string("HTTP 客户端不可用"));
  const vintrel::TimePoint started = clock.now();
  auto response = state.client->send(std::move(request), kRequestTimeout, clock, cancel);
  if (!response) {
    // Two texts are built: error goes to the fail line with just the first link of the chain, and
    // full goes to the caller with all of them. For links "a" and "b" they end in ": a" and ": a:
    // b".
    std::string error = "error sending request";
    std::string full = error;
    if (const auto* transport = response.error().get_if<vintrel::http::SendError::Transport>()) {
      if (!transport->error.chain.empty()) error += ": " + transport->error.chain.front().text;
      full += ": " + chain_text(transport->error);
    } else if (response.error().get_if<vintrel::http::SendError::HeadersTimedOut>()) {
      error += ": timed out";
      full = error;
    } else {
      // Whatever is neither a transport error nor a header timeout is taken as cancellation and
      // gets no log line.
      return Err(std::string("cancelled"));
    }
    log_line(state, "fail kind=network endpoint=" + url + sizes + " signed=" + signed_text +
                        common + " err=" + error);
    return Err(full);
  }
  // Measured before an error body is read, so reading one does not count towards elapsed_ms.
  const std::int64_t elapsed = telemetry::elapsed_ms(started, clock.now());
  const std::uint16_t status = response->status();
  const std::string shown_status = status_text(status);
  const std::string timing = " status=" + shown_status + " elapsed_ms=" + std::to_string(elapsed) +
                             " signed=" + signed_text;
  // Redirects count as failures too: a 302 that reaches this point leaves the cursors where they
  // were.
  if (status < 200 || status > 299) {
    auto text =
        response->read_error_body(kMaxErrorBodyBytes, clock, clock.now() + kRequestTimeout, cancel);
    const std::string whole = text ? vintrel::utf8::decode_lossy(*text) : std::string();
    // Decoded before it is cut, so the limit counts characters and cannot split a multi-byte one.
    const std::string kept(vintrel::utf8::take_chars(whole, kErrorBodyChars));
    log_line(state,
             "fail kind=http_status endpoint=" + url + sizes + timing + common + " body=" + kept);
    // The opening words must stay in step with the first test in classify_export_err.
    return Err("收集服务返回 " + shown_status + "（耗时 " + std::to_string(elapsed) +
               "ms，响应体：" + kept + "）");
  }
  log_line(state, "ok endpoint=" + url + sizes + timing + common);
  {
    auto db = telemetry::open_app_db(state.db_path);
    if (!db) return Err("SQLite: " + db.error());
    // Moves the cursors past the rows just accepted. If this or the opening above fails, the "ok"
    // line is already written and the next pass sends the same rows again, so the receiver may see
    // an event twice.
    auto advanced = advance_positions(*db, batch.delivered);
    if (!advanced) return Err(db_error(advanced.error()));
  }
  return events;
}

// Keys, batch size, interval and envelope are read once here and hold until the loop ends. The
// export switch and the endpoint are asked for again at each tick. The clock is held by pointer
// and must outlive the loop.
void run_loop(LoopSettings settings, const vintrel::CancellationToken& cancel) {
  const vintrel::Clock& clock = *settings.clock;
  ExportState state{.config = ExportConfig::from_env(settings.env, settings.signing),
                    .envelope = Envelope::from_runtime(settings.env),
                    .clock = settings.clock};
  if (auto client = settings.http.build()) {
    state.client = std::move(client).value();
  } else {
    // A failed build does not end the loop; its ticks go on and are still reported.
    append_export_log("client_init_failed err=" + chain_text(client.error()), clock);
  }
  const std::optional<std::filesystem::path> db = db_path();
  if (db) state.db_path = *db;
  report_abandoned_inflight_turns(clock);
  // A zero interval cannot drive a timer; it falls back to the default instead of spinning.
  const std::size_t interval =
      state.config.interval_secs == 0 ? kDefaultIntervalSecs : state.config.interval_secs;
  // Logs the configured interval, so a setting of 0 appears as 0 although the timer runs at 60
  // seconds.
  append_export_log(
      "loop_start device=" + state.envelope.device_id + " app=" + state.envelope.app_version +
          " interval_secs=" + std::to_string(state.config.interval_secs) +
          " batch=" + std::to_string(state.config.batch) + " " + sign_diag(state.config),
      clock);

  const vintrel::Duration period = std::chrono::seconds(interval);
  std::uint32_t failures = 0;
  // Ticks are due at the start and then at whole periods after it; a pass that overran some of
  // them is followed by the missed ticks at once, one at a time.
  vintrel::TimePoint next = clock.now();
  while (clock.sleep_until(next, cancel)) {
    // Counted from the due time and not from now. With a 60 second period, a first pass of 150
    // seconds is followed at once by the ticks due at 60 and 120, and then by a wait until 180.
    next += period;
    TickReport report;
    std::error_code missing;
    // The error_code form of exists does not throw, and a path that cannot be checked counts as
    // absent. A skipped tick leaves the failure count as it was.
    if (!telemetry_enabled(settings.env) || !db ||
        !std::filesystem::exists(state.db_path, missing)) {
      report.skipped = true;
    } else {
      const std::string url = settings.endpoint_url();
      auto delivered = export_once(state, url, cancel);
      // Once cancelled, the result is dropped whatever it is: no retry line, no change of the
      // count and no after_tick call.
      if (cancel.is_cancelled()) return;
      if (!delivered) {
        // Stops at the largest value, since one more would wrap to 0 and look like a recovery.
        if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
        append_export_log(std::string("retry kind=") +
                              std::string(classify_export_err(delivered.error())) +
                              " consec_fail=" + std::to_string(failures) + " endpoint=" + url +
                              " device=" + state.envelope.device_id + " err=" + delivered.error(),
                          clock);
        report.error = delivered.error();
      } else {
        report.delivered = *delivered;
        // An empty pass made no request and so proves nothing about the endpoint. After three
        // failures it still reports 3, and only a pass that delivers events brings the count back
        // to 0.
        if (*delivered > 0) failures = 0;
      }
    }
    report.consecutive_failures = failures;
    if (settings.after_tick) settings.after_tick(report);
  }
}

vintrel::Task spawn_export_loop(LoopSettings settings) {
  // Equality with a fresh builder's value is taken to mean that the caller set no user agent; any
  // other value is kept.
  if (settings.http.user_agent == vintrel::http::HttpClientBuilder{}.user_agent) {
    settings.http.user_agent = kernel_host::user_agent();
  }
  if (!settings.endpoint_url) settings.endpoint_url = telemetry_env::active_endpoint_url;
  if (!settings.check_unclean_shutdown) {
    // Captures a copy of the clock pointer and not settings, which is moved into the task below
    // while this function object moves along with it.
    settings.check_unclean_shutdown = [clock = settings.clock] {
      app_telemetry::check_unclean_shutdown_and_mark(*clock);
    };
  }
  // On the caller's thread, before the task exists: the check writes this launch's sentinel, and
  // a write that came after a clean exit had removed it would leave a sentinel that the next
  // launch takes for a crash.
  settings.check_unclean_shutdown();
  return vintrel::Task::spawn(
      "telemetry-export",
      [settings = std::move(settings)](const vintrel::CancellationToken& cancel) mutable {
        run_loop(std::move(settings), cancel);
      });
}

}  // namespace kelvane::telemetry_export
