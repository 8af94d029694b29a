/*
 * Collects display events per session and stores them in batches from one worker task, so a run of
 * events can share one append. push files an event under its session and wakes the worker; run
 * takes the queues that are due, urgent or left at shutdown and hands them to the service. The
 * queues and the stop flag are shared under mutex_; wake_ signals the worker, idle_changed_ the
 * callers waiting in flush or wait_idle.
 */
#include "app/sessions/display_event_batcher.h"

#include <algorithm>
#include <utility>

#include "app/frontend_events/event_names.h"
#include "app/session_display/display_sidecar.h"
#include "engine/toolkit/log.h"

namespace kelvane::sessions {
namespace {

// The batcher stores for the event sink, whose failures are reported under its name.
constexpr std::string_view kLogTag = "events";

// After these the session may wait for the user or be done: nothing else may come to carry the
// queue to the database.
bool stores_at_once(const DisplayEventRecord& event) {
  return session_display::is_turn_end_event(event) ||
         event.event_type == frontend_events::kAgentApprovalNeeded ||
         event.event_type == frontend_events::kAgentError;
}

}  // namespace

// The worker starts in the initializer list, so the members that run uses must be declared before
// worker_.
DisplayEventBatcher::DisplayEventBatcher(SessionService service, const vintrel::Clock& clock,
                                         vintrel::Duration window)
    : service_(std::move(service)), clock_(clock), window_(window),
      worker_(vintrel::Task::spawn("display-batch",
                                   [this](const vintrel::CancellationToken&) { run(); })) {}

// Stopping makes the queued sessions due at once, so the join returns after the worker has tried
// to store them.
DisplayEventBatcher::~DisplayEventBatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void DisplayEventBatcher::push(std::string_view working_dir, std::string_view session_id,
                               DisplayEventRecord event) {
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(session_id);
    if (found == pending_.end()) {
      Pending opened;
      opened.working_dir = std::string(working_dir);
      // Set only when the queue opens, so later events do not postpone it: with a 100 ms window,
      // events at 0 and 80 ms are both due at 100 ms.
      opened.due = clock_.now() + window_;
      found = pending_.emplace(std::string(session_id), std::move(opened)).first;
    }
    found->second.urgent = found->second.urgent || stores_at_once(event);
    found->second.events.push_back(std::move(event));
  }
  wake_.notify_all();
}

void DisplayEventBatcher::flush() {
  std::unique_lock lock(mutex_);
  for (auto& [id, pending] : pending_) pending.urgent = true;
  wake_.notify_all();
  idle_changed_.wait(lock, [this] { return idle(); });
}

void DisplayEventBatcher::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_changed_.wait(lock, [this] { return idle(); });
}

// Needs mutex_ held, since it moves queues out of pending_.
std::vector<DisplayEventBatcher::Batch> DisplayEventBatcher::take_due() {
  std::vector<Batch> due;
  const vintrel::TimePoint now = clock_.now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (stopping_ || it->second.urgent || it->second.due <= now) {
      due.push_back({it->first, std::move(it->second)});
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

void DisplayEventBatcher::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    std::vector<Batch> due = take_due();
    if (!due.empty()) {
      // One batch per session; a session's later events wait in a new queue entry, which is
      // taken only after this loop has stored the earlier ones, so their order holds.
      storing_ = due.size();
      // The mutex is free during the database work, so push can go on queueing.
      lock.unlock();
      for (Batch& batch : due) {
        // The events are moved into the call, so a failed append is logged and not retried.
        auto stored = service_.append_display_events(batch.pending.working_dir, batch.session_id,
                                                     std::move(batch.pending.events));
        if (!stored) {
          vintrel::log::line(kLogTag, "会话 " + batch.session_id + " display sidecar 落库失败：" +
                                          stored.error().display());
        }
      }
      lock.lock();
      storing_ = 0;
      idle_changed_.notify_all();
      continue;
    }
    // Reached only with nothing left to take: once stopping_ is set, take_due empties pending_
    // first.
    if (stopping_) return;
    idle_changed_.notify_all();
    if (pending_.empty()) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      continue;
    }
    vintrel::TimePoint next = vintrel::TimePoint::max();
    for (const auto& [id, pending] : pending_) next = std::min(next, pending.due);
    // Only a stop or an urgent queue ends the wait early. A session added meanwhile gets the same
    // window from a later start, so it is due no earlier than next.
    clock_.wait_until(lock, wake_, next, [this] {
      return stopping_ || std::any_of(pending_.begin(), pending_.end(),
                                      [](const auto& entry) { return entry.second.urgent; });
    });
  }
}

}  // namespace kelvane::sessions
