// DisplayEventBatcher: records the live display events of running sessions in batches, one
// database transaction per session and coalescing window instead of one per event.
//
// Every append reads, re-serialises and rewrites the session's whole row, body included, so on a
// long conversation one append costs tens of milliseconds (bench/sessions_bench.cpp): more than
// a turn's event rate allows. The batcher queues each session's events in emission order and
// stores them with one `SessionService::append_display_events` call when the session's window
// (opened by its first queued event) has passed. What is stored, and its order, is exactly what
// one append per event would store; only the moment of writing moves.
//
// Events after which a session may wait for a long time (the end of a turn, an approval request,
// an error) store the session's queue at once, so that a reload while it waits shows them. A
// failed append is reported on standard error; its events are missing from the record, as with
// a failed single append. Dropping the batcher stores whatever is queued, then stops its thread.
//
//   DisplayEventBatcher batcher(service, vintrel::Clock::real());
//   if (session_display::is_recordable_event(name)) batcher.push(working_dir, session_id, record);
//   batcher.flush();  // e.g. before the session is loaded for an edit
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/sessions/session_service.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/task.h"

namespace kelvane::sessions {

class DisplayEventBatcher {
 public:
  static constexpr std::chrono::milliseconds kCoalescingWindow{150};

  DisplayEventBatcher(SessionService service, const vintrel::Clock& clock,
                      vintrel::Duration window = kCoalescingWindow);
  ~DisplayEventBatcher();
  DisplayEventBatcher(const DisplayEventBatcher&) = delete;
  DisplayEventBatcher& operator=(const DisplayEventBatcher&) = delete;

  // Queues one event of a session behind the session's earlier ones.
  void push(std::string_view working_dir, std::string_view session_id, DisplayEventRecord event);
  // Stores every queued event now and returns once it is stored (or its append failed).
  void flush();
  // Returns once nothing is queued or being stored, without storing anything early.
  void wait_idle();

 private:
  struct Pending {
    std::string working_dir;
    std::vector<DisplayEventRecord> events;
    vintrel::TimePoint due;
    bool urgent = false;
  };
  struct Batch {
    std::string session_id;
    Pending pending;
  };

  void run();
  std::vector<Batch> take_due();
  bool idle() const { return pending_.empty() && storing_ == 0; }

  SessionService service_;
  const vintrel::Clock& clock_;
  const vintrel::Duration window_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_changed_;
  std::map<std::string, Pending, std::less<>> pending_;  // by session id
  std::size_t storing_ = 0;
  bool stopping_ = false;
  vintrel::Task worker_;  // last: started once the state above exists
};

}  // namespace kelvane::sessions
