/*
 * Runs each bot's connection loop as a task and keeps its task record and latest status. Starting
 * spawns a task and files its record; stopping moves the record to a retired list, from which a
 * later operation joins it once its body has returned. Two mutexes guard the state, one for the
 * running and retired tasks and one for the statuses, and no method here takes one while holding
 * the other. Loops reach back through their context, whose writes carry the task's token so that a
 * cancelled task can no longer change the status.
 */
#include "app/bot/lifecycle/connections.h"

#include <exception>
#include <utility>

#include "app/bot/config/bot_store.h"
#include "app/bot/core/registry.h"
#include "app/bot/core/runtime.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/text.h"

namespace kelvane::bot {
namespace {

// What a channel without a run loop does: it says so in the bot's status and ends.
void stand_in_loop(const BotRecord&, RunContext& context) {
  const std::string text =
      vintrel::text::fill_text(kNoRunLoop, {channel_spec(context.channel()).word});
  context.set_status(ConnStatus{.kind = ConnStatus::Kind::Error, .error = text});
  vintrel::log::line(channel_spec(context.channel()).word, text);
}

}  // namespace

AbortOnDrop AbortOnDrop::spawn(std::string_view name, const vintrel::CancellationToken& parent,
                               std::function<void(const vintrel::CancellationToken&)> body) {
  return AbortOnDrop(vintrel::Task::spawn(name, parent, std::move(body)));
}

// The runtime is built from `config_`, not from the moved-from parameter. This relies on `owner_`
// and `config_` being declared before `runtime_`, as members are initialised in declaration order.
RunContext::RunContext(ChannelConnections& owner, BotRecord config, vintrel::CancellationToken stop)
    : owner_(owner), config_(std::move(config)), stop_(std::move(stop)),
      runtime_(
          std::make_shared<const BotRuntime>(owner.host_.runtime_of(config_, owner.channel()))) {}

Channel RunContext::channel() const {
  return owner_.channel();
}

const vintrel::Clock& RunContext::clock() const {
  return owner_.host_.clock();
}

void RunContext::set_status(ConnStatus status) {
  owner_.write_status(config_.id, std::move(status), stop_);
}

std::function<void()> RunContext::mark_connected() {
  // Captures the owner's address and copies of the id and token, so the callback may outlive this
  // context but not the `ChannelConnections`.
  return [owner = &owner_, id = config_.id, stop = stop_] {
    owner->write_status(id, ConnStatus{.kind = ConnStatus::Kind::Connected, .error = {}}, stop);
  };
}

bool RunContext::pause(vintrel::Duration pause) const {
  return clock().sleep_for(pause, stop_);
}

std::shared_ptr<LockedBridge> RunContext::bridge() {
  BridgeRegistry* bridges = owner_.host_.bridges();
  if (bridges == nullptr) return nullptr;
  return bridges->bridge_for(channel(), config_.id, *runtime_);
}

ChannelConnections::ChannelConnections(BotHost& host, Channel channel)
    : host_(host), channel_(channel) {}

ChannelConnections::~ChannelConnections() {
  std::vector<TaskRecord> all;
  {
    std::lock_guard lock(tasks_mutex_);
    for (auto& [id, record] : tasks_) all.push_back(std::move(record));
    tasks_.clear();
    for (auto& record : retired_) all.push_back(std::move(record));
    retired_.clear();
  }
  // Cancelling all tasks before waiting for the first lets them wind down together: tasks needing
  // 1, 2 and 3 seconds take about 3, not 6. The waits must finish before the members go, because
  // the task bodies use `this`.
  for (TaskRecord& record : all) record.task.cancel();
  for (TaskRecord& record : all) record.task.stop();
}

bool ChannelConnections::is_running(std::string_view id) const {
  std::lock_guard lock(tasks_mutex_);
  const auto it = tasks_.find(id);
  // A loop that returns by itself leaves its record in the map, so finding the id is not enough;
  // the flag lets `ensure` start such a bot again.
  return it != tasks_.end() && !it->second.finished->load();
}

std::optional<ConnStatus> ChannelConnections::status(std::string_view id) const {
  if (channel_spec(channel_).has_auth) return std::nullopt;
  std::lock_guard lock(statuses_mutex_);
  const auto it = statuses_.find(id);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

void ChannelConnections::set_status(std::string_view id, ConnStatus status) {
  // This write belongs to no task, so it carries a token that is never cancelled and is not
  // dropped.
  write_status(id, std::move(status), vintrel::CancellationToken::never());
}

void ChannelConnections::write_status(std::string_view id, ConnStatus status,
                                      const vintrel::CancellationToken& stop) {
  if (channel_spec(channel_).has_auth) return;
  std::lock_guard lock(statuses_mutex_);
  // `stop_task` cancels before it takes this lock to forget the status, so a stopped task's
  // write either comes before the removal or is dropped here.
  if (stop.is_cancelled()) return;
  // The listener is told before the store, because the next line moves `status` away. Holding the
  // lock across both keeps the notices in the order of the writes.
  if (const auto& told = host_.services().status_recorded) told(channel_, id, status);
  statuses_.insert_or_assign(std::string(id), std::move(status));
}

bool ChannelConnections::may_run(const BotRecord& bot) const {
  if (!bot.enabled) return false;
  if (channel_spec(channel_).has_auth) return bot.auth.has_value();
  return configured(bot, channel_);
}

ChannelConnections::TaskRecord ChannelConnections::spawn(const BotRecord& bot) {
  // Shared between the record and the task body, so the flag stays valid while the record is moved
  // between containers.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  RunLoop loop = host_.services().loops[channel_];
  // Calling an empty `std::function` would throw, so an unregistered channel gets a loop that
  // reports its own status.
  if (!loop) loop = stand_in_loop;
  const std::string name = "bot-" + std::string(channel_spec(channel_).word);
  vintrel::Task task = vintrel::Task::spawn(name, [this, bot, loop = std::move(loop), finished](
                                                      const vintrel::CancellationToken& stop) {
    RunContext context(*this, bot, stop);
    try {
      loop(context.config(), context);
    } catch (const std::exception& e) {
      context.set_status(ConnStatus{.kind = ConnStatus::Kind::Error,
                                    .error = vintrel::text::fill_text(kRunLoopFailed, {e.what()})});
    }
    // Set after the last status write; from here `is_running` answers false and `retire` may join
    // the task.
    finished->store(true);
  });
  return TaskRecord{.task = std::move(task), .finished = std::move(finished)};
}

void ChannelConnections::start_task(const BotRecord& bot) {
  if (channel_spec(channel_).has_auth) {
    if (!bot.auth) return;
  } else {
    if (!bot.enabled || !configured(bot, channel_)) return;
    // Recorded before the task is spawned, so it cannot overwrite a status that the new loop has
    // already written.
    set_status(bot.id, ConnStatus{.kind = ConnStatus::Kind::Connecting, .error = {}});
  }
  TaskRecord fresh = spawn(bot);
  std::optional<TaskRecord> replaced;
  {
    std::lock_guard lock(tasks_mutex_);
    auto it = tasks_.find(bot.id);
    if (it == tasks_.end()) {
      tasks_.emplace(bot.id, std::move(fresh));
    } else {
      replaced = std::move(it->second);
      it->second = std::move(fresh);
    }
  }
  // Called after the lock is released: `retire` locks `tasks_mutex_` itself, and a `std::mutex`
  // must not be locked twice by one thread.
  retire(std::move(replaced));
}

void ChannelConnections::stop_task(std::string_view id) {
  std::optional<TaskRecord> removed;
  {
    std::lock_guard lock(tasks_mutex_);
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      removed = std::move(it->second);
      tasks_.erase(it);
    }
  }
  retire(std::move(removed));
  std::lock_guard lock(statuses_mutex_);
  if (auto it = statuses_.find(id); it != statuses_.end()) statuses_.erase(it);
}

// An empty record is allowed; the call then only collects retired tasks that have ended. The joins
// come after the lock is released, so other operations are not held up by them.
void ChannelConnections::retire(std::optional<TaskRecord> record) {
  std::vector<TaskRecord> ended;
  {
    std::lock_guard lock(tasks_mutex_);
    if (record) {
      record->task.cancel();
      retired_.push_back(std::move(*record));
    }
    ended = take_finished_locked();
  }
  // Their bodies have returned: joining them waits only for their threads to exit.
  for (TaskRecord& done : ended) done.task.join();
}

// The caller must hold `tasks_mutex_`. With A and C finished and B still running, it returns A and
// C and keeps B.
std::vector<ChannelConnections::TaskRecord> ChannelConnections::take_finished_locked() {
  std::vector<TaskRecord> ended;
  std::vector<TaskRecord> kept;
  for (TaskRecord& record : retired_) {
    (record.finished->load() ? ended : kept).push_back(std::move(record));
  }
  retired_ = std::move(kept);
  return ended;
}

// A running bot that may still run is left alone, even if its record has changed; `reconcile` is
// the way to apply new credentials.
void ChannelConnections::ensure(const BotRecord& bot) {
  const bool running = is_running(bot.id);
  if (may_run(bot)) {
    if (!running) start_task(bot);
  } else if (running) {
    stop_task(bot.id);
  }
}

void ChannelConnections::reconcile(const BotRecord& bot) {
  stop_task(bot.id);
  if (may_run(bot)) start_task(bot);
}

void ChannelConnections::start_bots() {
  for (const BotRecord& bot : store::load_all(channel_)) ensure(bot);
}

BotHost::BotHost(BotHostServices services)
    : services_(std::move(services)),
      clock_(services_.clock != nullptr
                 ? services_.clock
                 : std::shared_ptr<const vintrel::Clock>(&vintrel::Clock::real(),
                                                         [](const vintrel::Clock*) {})) {
  for (const Channel c : kAllChannels) {
    // Slots are indexed by the enumerator's value, which must therefore stay below
    // `kAllChannels.size()`.
    channels_[static_cast<std::size_t>(c)] = std::make_unique<ChannelConnections>(*this, c);
  }
}

// `channels_` is declared last and so destroyed first: the tasks end while the services and the
// clock they use still exist.
BotHost::~BotHost() = default;

ChannelConnections& BotHost::channel(Channel channel) {
  return *channels_[static_cast<std::size_t>(channel)];
}

BotRuntime BotHost::runtime_of(const BotRecord& bot, Channel channel) const {
  return runtime_from(bot, channel, services_.workspace.get());
}

void BotHost::start_all() {
  for (const Channel c : kStartOrder) channel(c).start_bots();
}

namespace {

std::mutex& host_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<BotHost>& host_slot() {
  static std::shared_ptr<BotHost> slot;
  return slot;
}

}  // namespace

std::shared_ptr<BotHost> bot_host() {
  std::lock_guard lock(host_mutex());
  // This default host fills the slot for good, so a later `install_bot_host` returns false;
  // installing has to come before the first call here.
  if (host_slot() == nullptr) host_slot() = std::make_shared<BotHost>(BotHostServices{});
  return host_slot();
}

bool install_bot_host(std::shared_ptr<BotHost> host) {
  std::lock_guard lock(host_mutex());
  if (host_slot() != nullptr) return false;
  host_slot() = std::move(host);
  return true;
}

}  // namespace kelvane::bot
