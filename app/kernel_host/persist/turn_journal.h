// The turn journal: an append-only diagnostic log of the life of agent turns across all sessions,
// "turn-lifecycle.log" in the "logs" folder of the application data directory. It records when a
// turn started and how it ended, and when a start, a user message or a teardown was refused; the
// application only writes it (the diagnostics bundle copies it).
//
// It also owns the identifiers that tie the records together: a runtime id per spawned session
// ("rt-" and the 32 hex digits of a random UUID) and a turn id per turn ("<runtime id>:<n>", n
// counting from 1 per runtime id, `TurnIdSource`).
//
// One record per line: a compact JSON object with its keys in alphabetical order, always "t"
// (wall-clock ms since the Unix epoch), "e" (the record kind), "session" and "turn". Writers of all
// sessions take one process-wide lock, so records never interleave. Past 2 MiB the file is cut to
// its newer half, from a line boundary, before the next record is appended. The file is created
// with permissions 0600: its lines name sessions and turns, nothing another user should read.
// Writers never fail: a record that cannot be written is lost.
//
//   turn_journal::TurnIdSource turns(session_id, turn_journal::next_runtime_id());
//   const std::string turn = turns.advance_and_log_started();         // "rt-…:1"
//   turn_journal::turn_terminal(session_id, turn, TerminalKind::Complete, TerminalVia::Event,
//                               /*twin=*/false);
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/toolkit/clock.h"

namespace kelvane::turn_journal {

inline constexpr std::string_view kJournalFileName = "turn-lifecycle.log";
inline constexpr std::uintmax_t kMaxJournalBytes = 2'097'152;  // 2 MiB
inline constexpr unsigned kJournalFileMode = 0600;

// Who asked for a teardown.
enum class TeardownActor {
  UserStop,        // "user_stop"
  EditResend,      // "edit_resend"
  SessionDelete,   // "session_delete"
  McpReload,       // "mcp_reload"
  RuntimeRebuild,  // "runtime_rebuild"
  RuntimeZombie,   // "runtime_zombie"
  CancelWatchdog,  // "cancel_watchdog"
  SessionRewind,   // "session_rewind"
  TurnDelete,      // "turn_delete"
  AppExit,         // "app_exit"
};
[[nodiscard]] std::string_view teardown_actor_text(TeardownActor actor);

// How a turn ended ("kind"), and where the end was seen ("via").
enum class TerminalKind { Complete, Cancelled };
enum class TerminalVia {
  Event,    // "event": the engine reported it
  LoopExit  // "loop_exit": the session's event loop ended during the turn
};

// "rt-" and the lowercase hex digits of a fresh random (version 4) UUID, without hyphens.
[[nodiscard]] std::string next_runtime_id();

// The journal in one file. Copies write to the same file under the same process-wide lock.
class TurnJournal {
 public:
  TurnJournal(std::filesystem::path file, const vintrel::Clock& clock);

  // app_data_dir() / "logs" / "turn-lifecycle.log" (looked up now), on the real clock.
  [[nodiscard]] static TurnJournal process();

  const std::filesystem::path& file() const { return file_; }

  void turn_started(std::string_view session_id, std::string_view turn_id) const;
  // `twin`: the previous terminal record of the same session loop had the same turn id.
  void turn_terminal(std::string_view session_id, std::string_view turn_id, TerminalKind kind,
                     TerminalVia via, bool twin) const;
  void lease_rejected(std::string_view session_id, std::string_view turn_id) const;
  void teardown_rejected(std::string_view session_id, std::string_view turn_id, TeardownActor actor,
                         std::string_view reason) const;
  // `attempt`: "initial" or "retry".
  void send_user_rejected(std::string_view session_id, std::string_view turn_id,
                          std::string_view attempt, std::string_view reason) const;
  void teardown(std::string_view session_id, std::string_view turn_id, TeardownActor actor,
                bool lease_held) const;

 private:
  struct Extra;
  void write(std::string_view kind, std::string_view session_id, std::string_view turn_id,
             const Extra& extra) const;

  std::filesystem::path file_;
  const vintrel::Clock* clock_;
};

// The writers on `TurnJournal::process()`.
void turn_terminal(std::string_view session_id, std::string_view turn_id, TerminalKind kind,
                   TerminalVia via, bool twin);
void lease_rejected(std::string_view session_id, std::string_view turn_id);
void teardown_rejected(std::string_view session_id, std::string_view turn_id, TeardownActor actor,
                       std::string_view reason);
void send_user_rejected(std::string_view session_id, std::string_view turn_id,
                        std::string_view attempt, std::string_view reason);
void teardown(std::string_view session_id, std::string_view turn_id, TeardownActor actor,
              bool lease_held);

// The turn ids of one spawned session. Copies share the runtime id and the counter, so two sends
// on the same session never get the same number.
class TurnIdSource {
 public:
  TurnIdSource(std::string session_id, std::string runtime_id);
  // Over a counter the caller shares: the agent runtime advances the same counter when it marks a
  // turn in flight, so its turn ids and the journal's never repeat a number.
  TurnIdSource(std::string session_id, std::string runtime_id,
               std::shared_ptr<std::atomic<std::uint64_t>> counter);

  const std::string& session_id() const { return session_id_; }
  const std::string& runtime_id() const { return *runtime_id_; }
  // The number of the latest turn id handed out; 0 before the first.
  [[nodiscard]] std::uint64_t turns() const { return counter_->load(); }

  // Takes the next turn number, writes its "turn_started" record and returns the turn id. Called
  // once the user message was sent, so a send that failed takes no number.
  std::string advance_and_log_started() const;
  std::string advance_and_log_started(const TurnJournal& journal) const;

 private:
  std::string session_id_;
  std::shared_ptr<const std::string> runtime_id_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

}  // namespace kelvane::turn_journal
