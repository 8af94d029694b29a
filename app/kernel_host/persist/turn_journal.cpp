/*
 * Turns each event in the life of an agent turn into one line of JSON and appends it to the
 * journal file. The writer methods differ in the kind and the extra members they hand to `write`,
 * which adds the common members, sorts the keys and does the file work under the process-wide
 * mutex. The free writer functions build a journal for the call and forward to the method of the
 * same name. `TurnIdSource` numbers turns with an atomic counter and logs each new id as started
 * before returning it.
 */
#include "app/kernel_host/persist/turn_journal.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app_home/app_home.h"
#include "engine/capabilities/fs.h"
#include "engine/toolkit/json.h"

namespace kelvane::turn_journal {

using vintrel::json::Json;

// The members a record has beyond the common four. `write` copies these first and then sets the
// common keys, so an extra member named "t", "e", "session" or "turn" would be overwritten.
struct TurnJournal::Extra {
  Json members = Json::object();
};

namespace {

// One lock for every writer of every session: a cut and an append must not meet.
std::mutex& journal_mutex() {
  // A function-local static is initialised on first use, even with several threads arriving at
  // once, so no other static's initialisation order matters.
  static std::mutex mutex;
  return mutex;
}

std::int64_t wall_ms(const vintrel::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // A wall clock before the epoch is recorded as 0, not as a negative number.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// The record with its members in alphabetical order.
Json sorted(const Json& record) {
  std::vector<std::pair<std::string, const Json*>> members;
  for (const auto& [key, value] : record.items()) members.emplace_back(key, &value);
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = *value;
  return out;
}

// Past the cap the file keeps its newer half, from the first line that begins in it; a second
// half without a line feed is kept from its middle byte on.
void cut_if_oversized(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  // A journal that does not exist yet sets `error`, so its first record skips the cut. A file of
  // exactly the cap is still left whole.
  if (error || size <= kMaxJournalBytes) return;
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After a read error `text` may be incomplete, and replacing the file with it would lose
  // records.
  if (in.bad()) return;
  const std::size_t half = text.size() / 2;
  // For a text of 3,000,000 bytes the search starts at byte 1,500,000; with the next line feed at
  // 1,500,120 the kept part starts at 1,500,121. When that line feed is the last byte, `keep_from`
  // equals the size and the kept part is empty.
  const std::size_t line_feed = text.find('\n', half);
  const std::size_t keep_from = line_feed == std::string::npos ? half : line_feed + 1;
  // Replaced as a whole, so a crash during the cut leaves the old journal, not half of it.
  (void)vintrel::capabilities::fs::atomic_replace(file, std::string_view(text).substr(keep_from),
                                                  {.mode = kJournalFileMode});
}

}  // namespace

std::string_view teardown_actor_text(TeardownActor actor) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new actor. A value outside the enumeration reaches "unknown".
  switch (actor) {
  case TeardownActor::UserStop: return "user_stop";
  case TeardownActor::EditResend: return "edit_resend";
  case TeardownActor::SessionDelete: return "session_delete";
  case TeardownActor::McpReload: return "mcp_reload";
  case TeardownActor::RuntimeRebuild: return "runtime_rebuild";
  case TeardownActor::RuntimeZombie: return "runtime_zombie";
  case TeardownActor::CancelWatchdog: return "cancel_watchdog";
  case TeardownActor::SessionRewind: return "session_rewind";
  case TeardownActor::TurnDelete: return "turn_delete";
  case TeardownActor::AppExit: return "app_exit";
  }
  return "unknown";
}

std::string next_runtime_id() {
  uuid_t bytes;
  ::uuid_generate_random(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "rt-";
  // Each byte gives two digits, high half first: 0xA7 becomes "a7". The 16 bytes make 32 digits,
  // 35 characters with the prefix.
  for (const unsigned char byte : bytes) {
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 0xF]);
  }
  return id;
}

// Only the clock's address is kept, so the clock must outlive this journal and its copies.
TurnJournal::TurnJournal(std::filesystem::path file, const vintrel::Clock& clock)
    : file_(std::move(file)), clock_(&clock) {}

TurnJournal TurnJournal::process() {
  return TurnJournal(app_home::app_data_dir() / "logs" / kJournalFileName, vintrel::Clock::real());
}

// The line is complete before the lock is taken, so the lock covers just the file work. Two
// threads may therefore append in another order than that of their "t" values.
void TurnJournal::write(std::string_view kind, std::string_view session_id,
                        std::string_view turn_id, const Extra& extra) const {
  Json record = extra.members;
  record["t"] = wall_ms(*clock_);  // taken when the record is built, before the lock
  record["e"] = kind;
  record["session"] = session_id;
  record["turn"] = turn_id;
  std::string line = vintrel::json::dump(sorted(record));
  line.push_back('\n');

  std::lock_guard guard(journal_mutex());
  std::error_code ignored;
  // Repeated for each record, so a folder removed while the application runs is created again.
  std::filesystem::create_directories(file_.parent_path(), ignored);
  // The cut must stay under the same lock as the append, or a record written by another thread
  // between reading and replacing the file would vanish. As it comes first, the file can exceed
  // the cap by the last record until the next write.
  cut_if_oversized(file_);
  // A record that cannot be written is lost; the journal never fails a turn.
  (void)vintrel::capabilities::fs::append_whole(file_, line, kJournalFileMode);
}

void TurnJournal::turn_started(std::string_view session_id, std::string_view turn_id) const {
  write("turn_started", session_id, turn_id, Extra{});
}

void TurnJournal::turn_terminal(std::string_view session_id, std::string_view turn_id,
                                TerminalKind kind, TerminalVia via, bool twin) const {
  Extra extra;
  // Whatever is not `Complete` is written as "cancelled", so a third kind would need its own text
  // here; the same holds for `via` below.
  extra.members["kind"] = kind == TerminalKind::Complete ? "complete" : "cancelled";
  extra.members["via"] = via == TerminalVia::Event ? "event" : "loop_exit";
  extra.members["twin"] = twin;
  write("turn_terminal", session_id, turn_id, extra);
}

void TurnJournal::lease_rejected(std::string_view session_id, std::string_view turn_id) const {
  write("lease_rejected", session_id, turn_id, Extra{});
}

void TurnJournal::teardown_rejected(std::string_view session_id, std::string_view turn_id,
                                    TeardownActor actor, std::string_view reason) const {
  Extra extra;
  extra.members["actor"] = teardown_actor_text(actor);
  extra.members["reason"] = reason;
  write("teardown_rejected", session_id, turn_id, extra);
}

void TurnJournal::send_user_rejected(std::string_view session_id, std::string_view turn_id,
                                     std::string_view attempt, std::string_view reason) const {
  Extra extra;
  extra.members["attempt"] = attempt;
  extra.members["reason"] = reason;
  write("send_user_rejected", session_id, turn_id, extra);
}

void TurnJournal::teardown(std::string_view session_id, std::string_view turn_id,
                           TeardownActor actor, bool lease_held) const {
  Extra extra;
  extra.members["actor"] = teardown_actor_text(actor);
  extra.members["lease_held"] = lease_held;
  // The record kind is "turn_teardown", unlike the method's name; search the log for that text.
  write("turn_teardown", session_id, turn_id, extra);
}

// No journal object is kept between calls. Calls still exclude each other, because the mutex
// belongs to the process and not to a journal.
void turn_terminal(std::string_view session_id, std::string_view turn_id, TerminalKind kind,
                   TerminalVia via, bool twin) {
  TurnJournal::process().turn_terminal(session_id, turn_id, kind, via, twin);
}

void lease_rejected(std::string_view session_id, std::string_view turn_id) {
  TurnJournal::process().lease_rejected(session_id, turn_id);
}

void teardown_rejected(std::string_view session_id, std::string_view turn_id, TeardownActor actor,
                       std::string_view reason) {
  TurnJournal::process().teardown_rejected(session_id, turn_id, actor, reason);
}

void send_user_rejected(std::string_view session_id, std::string_view turn_id,
                        std::string_view attempt, std::string_view reason) {
  TurnJournal::process().send_user_rejected(session_id, turn_id, attempt, reason);
}

void teardown(std::string_view session_id, std::string_view turn_id, TeardownActor actor,
              bool lease_held) {
  TurnJournal::process().teardown(session_id, turn_id, actor, lease_held);
}

TurnIdSource::TurnIdSource(std::string session_id, std::string runtime_id)
    : session_id_(std::move(session_id)),
      runtime_id_(std::make_shared<const std::string>(std::move(runtime_id))),
      counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// `counter` must not be null: `turns` and `advance_and_log_started` dereference it unchecked.
// Numbering goes on from its current value, so a counter at 4 gives 5 next.
TurnIdSource::TurnIdSource(std::string session_id, std::string runtime_id,
                           std::shared_ptr<std::atomic<std::uint64_t>> counter)
    : session_id_(std::move(session_id)),
      runtime_id_(std::make_shared<const std::string>(std::move(runtime_id))),
      counter_(std::move(counter)) {}

std::string TurnIdSource::advance_and_log_started() const {
  return advance_and_log_started(TurnJournal::process());
}

std::string TurnIdSource::advance_and_log_started(const TurnJournal& journal) const {
  // `fetch_add` returns the value before the addition, so a counter at 0 gives turn 1. Reading the
  // counter again instead could pick up the number of a concurrent call.
  const std::uint64_t number = counter_->fetch_add(1) + 1;
  std::string turn_id = *runtime_id_ + ":" + std::to_string(number);
  // The id is returned even when this record is lost, and its number stays used.
  journal.turn_started(session_id_, turn_id);
  return turn_id;
}

}  // namespace kelvane::turn_journal
