#include "app/devserver/dev_server_manager.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "app/devserver/detect.h"
#include "app/devserver/log_lines.h"
#include "app/devserver/static_server.h"
#include "app/frontend_events/event_names.h"
#include "engine/capabilities/user_account.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::devserver {
namespace {

namespace fs = std::filesystem;
using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;

using vintrel::i18n::TextKey;

// A text of the catalogue with the underlying failure in its place.
std::string failure(TextKey key, std::string_view detail) {
  return vintrel::i18n::t_format(key, {detail});
}

std::string path_text(const fs::path& path) {
  return vintrel::utf8::decode_lossy(path.native());
}

std::optional<std::uint16_t> url_port(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  const auto target = parse_host_port(*url);
  if (!target) return std::nullopt;
  return target->port;
}

// Something accepts connections on `port` on one of the loopback names.
bool port_taken(std::uint16_t port) {
  return can_connect("127.0.0.1", port, kPortsFreeConnectTimeout) ||
         can_connect("localhost", port, kPortsFreeConnectTimeout) ||
         can_connect("::1", port, kPortsFreeConnectTimeout);
}

}  // namespace

// One session's preview. `mutex` guards every field but `start_mutex`, which keeps two starts
// of the session apart for their whole length.
struct DevServerManager::Record {
  explicit Record(std::string id) : session_id(std::move(id)) {}

  DevStatePayload payload() const {
    return DevStatePayload{status, url, message, cmd, working_dir, session_id};
  }
  // Under `mutex`: a new generation; the old process group killed and unlisted, the static
  // server closed. Answers the port the old run's address named.
  std::optional<std::uint16_t> end_run(const Pidfile& pidfile) {
    ++generation;
    const std::optional<std::uint16_t> port = url_port(url);
    if (pgid) {
      killpg(*pgid);
      pidfile.remove_entry(*pgid);
      pgid.reset();
    }
    server.reset();
    return port;
  }

  std::mutex start_mutex;
  std::mutex mutex;
  std::string session_id;
  std::optional<std::string> url;
  std::optional<std::string> message;
  std::optional<std::string> cmd;
  std::optional<std::string> working_dir;
  std::optional<std::uint32_t> pgid;
  std::uint64_t generation = 0;
  std::unique_ptr<StaticServer> server;
  DevStatus status = DevStatus::Stopped;
};

void wait_ports_free(const std::vector<std::uint16_t>& ports, const vintrel::Clock& clock) {
  if (ports.empty()) return;
  const vintrel::TimePoint deadline = clock.now() + kPortsFreeLimit;
  while (true) {
    const bool listening = std::any_of(ports.begin(), ports.end(), port_taken);
    if (!listening || clock.now() >= deadline) return;
    (void)clock.sleep_for(kPortsFreePause, vintrel::CancellationToken::never());
  }
}

DevServerManager::DevServerManager(std::shared_ptr<DevServerEvents> events, Pidfile pidfile,
                                   const vintrel::Clock& clock)
    : events_(std::move(events)), pidfile_(std::move(pidfile)), clock_(clock) {}

DevServerManager::~DevServerManager() {
  stop_all();
  std::list<OwnedTask> tasks;
  {
    std::lock_guard guard(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (OwnedTask& owned : tasks) owned.task.cancel();
  tasks.clear();
}

std::shared_ptr<DevServerManager::Record> DevServerManager::inner_for(std::string_view session_id) {
  std::lock_guard guard(table_mutex_);
  auto found = table_.find(session_id);
  if (found == table_.end()) {
    found =
        table_.emplace(std::string(session_id), std::make_shared<Record>(std::string(session_id)))
            .first;
  }
  return found->second;
}

void DevServerManager::emit_status(const DevStatePayload& payload) {
  events_->emit(frontend_events::kDevStatus, to_json(payload));
}

void DevServerManager::spawn_task(std::string_view name,
                                  std::function<void(const vintrel::CancellationToken&)> body) {
  std::lock_guard guard(tasks_mutex_);
  tasks_.remove_if([](const OwnedTask& owned) { return owned.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(OwnedTask{
      vintrel::Task::spawn(name,
                           [body = std::move(body), done](const vintrel::CancellationToken& c) {
                             body(c);
                             done->store(true);
                           }),
      done});
}

void DevServerManager::spawn_reader(std::shared_ptr<Record> record, vintrel::UniqueFd pipe,
                                    std::uint64_t generation, bool shell_stderr) {
  auto fd = std::make_shared<vintrel::UniqueFd>(std::move(pipe));
  spawn_task("dev-output", [this, record = std::move(record), fd, generation,
                            shell_stderr](const vintrel::CancellationToken& cancel) {
    // The shell speaks of itself only before anything else reaches its standard error.
    bool shell_head = shell_stderr;
    read_lines(fd->get(), cancel, [&](std::string_view line) {
      if (shell_head && is_shell_job_control_notice(line)) return true;
      shell_head = false;
      {
        std::lock_guard guard(record->mutex);
        if (record->generation != generation) return false;
      }
      // Every window hears every session's servers: the line names its session, whose preview
      // alone shows it.
      events_->emit(frontend_events::kDevLog,
                    Json{{"line", std::string(line)}, {"session_id", record->session_id}});
      const auto url = find_url(line);
      if (!url) return true;
      std::lock_guard guard(record->mutex);
      if (record->generation != generation) return false;
      if (!record->url) {
        record->url = *url;
        record->status = DevStatus::Running;
        emit_status(record->payload());
      }
      return true;
    });
  });
}

Result<void, std::string> DevServerManager::start(std::string_view session_id,
                                                  const fs::path& working_dir, bool force) {
  const auto project = detect(working_dir);
  if (!project) {
    const auto entry = detect_html_entry(working_dir);
    if (!entry) return Err(std::string(kNoScriptNoHtml));
    return spawn_static_server(session_id, working_dir, *entry);
  }
  const std::shared_ptr<Record> record = inner_for(session_id);
  std::lock_guard starting(record->start_mutex);
  if (!force) {
    std::lock_guard guard(record->mutex);
    if (record->pgid && record->status == DevStatus::Running) {
      emit_status(record->payload());
      return {};
    }
  }
  std::optional<std::uint16_t> previous_port;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(record->mutex);
    previous_port = record->end_run(pidfile_);
    generation = record->generation;
  }

  const std::string command = project->command();
  std::vector<std::uint16_t> ports = candidate_dev_ports(project->dir, project->script);
  if (previous_port && std::find(ports.begin(), ports.end(), *previous_port) == ports.end()) {
    ports.insert(ports.begin(), *previous_port);
  }
  if (!ports.empty()) {
    wait_ports_free(ports, clock_);
    // A port another program still holds answers before this server is up, and is not where it
    // will be (a server that finds its port taken takes another one and says which): the poller
    // would show the other program's page. Its address comes from its output instead.
    std::erase_if(ports, port_taken);
  } else {
    (void)clock_.sleep_for(kSpawnPauseWithoutPorts, vintrel::CancellationToken::never());
  }

  vintrel::world::Command spawn(vintrel::capabilities::login_shell());
  spawn.arg("-ilc")
      .arg(command)
      .current_dir(project->dir)
      .set_env("BROWSER", "none")
      .stdin_from(vintrel::world::Stdio::Null)
      .stdout_to(vintrel::world::Stdio::Pipe)
      .stderr_to(vintrel::world::Stdio::Pipe);
  auto child =
      vintrel::world::ChildProcess::spawn(spawn, vintrel::world::OnDrop::KillGroupUntilWaited);
  if (!child) return Err(failure(TextKey::DevSpawnFailed, child.error()));
  if (child->pid() <= 0) return Err(std::string(vintrel::i18n::t(TextKey::DevNoPid)));
  const auto pid = static_cast<std::uint32_t>(child->pid());
  vintrel::UniqueFd out = child->take_stdout();
  vintrel::UniqueFd err = child->take_stderr();
  pidfile_.record(pid);
  {
    std::lock_guard guard(record->mutex);
    if (record->generation != generation) {
      // A stop came between the old run's end and this spawn: this process belongs to no one.
      killpg(pid);
      pidfile_.remove_entry(pid);
      return {};
    }
    record->pgid = pid;
    record->status = DevStatus::Starting;
    record->url.reset();
    record->message.reset();
    record->cmd = command;
    record->working_dir = path_text(working_dir);
    emit_status(record->payload());
  }

  spawn_reader(record, std::move(out), generation, false);
  spawn_reader(record, std::move(err), generation, true);
  if (!ports.empty()) {
    spawn_task("dev-ready",
               [this, record, ports, generation](const vintrel::CancellationToken& cancel) {
                 const vintrel::TimePoint deadline = clock_.now() + kReadinessLimit;
                 while (true) {
                   {
                     std::lock_guard guard(record->mutex);
                     if (record->generation != generation || record->url) return;
                   }
                   for (std::uint16_t port : ports) {
                     const std::string url = "http://localhost:" + std::to_string(port) + "/";
                     if (!probe_url(url)) continue;
                     std::lock_guard guard(record->mutex);
                     if (record->generation == generation && !record->url) {
                       record->url = url;
                       record->status = DevStatus::Running;
                       emit_status(record->payload());
                     }
                     return;
                   }
                   if (clock_.now() >= deadline || !clock_.sleep_for(kReadinessPause, cancel))
                     return;
                 }
               });
  }
  auto owned = std::make_shared<vintrel::world::ChildProcess>(std::move(*child));
  spawn_task(
      "dev-exit", [this, record, owned, generation, pid](const vintrel::CancellationToken& cancel) {
        const auto exit = owned->wait(vintrel::Deadline::never(), cancel);
        if (!exit && exit.error().kind == vintrel::world::ProcessError::Kind::Cancelled) return;
        DevStatePayload payload;
        {
          std::lock_guard guard(record->mutex);
          if (record->generation != generation) return;
          const bool exited = exit && exit->exited;
          record->pgid.reset();
          record->status = exited && exit->code == 0 ? DevStatus::Stopped : DevStatus::Error;
          record->url.reset();
          record->message = exited ? failure(TextKey::DevServerExited, std::to_string(exit->code))
                                   : std::string(vintrel::i18n::t(TextKey::DevServerKilled));
          payload = record->payload();
        }
        pidfile_.remove_entry(pid);
        emit_status(payload);
      });
  return {};
}

bool DevServerManager::resend_dev_process_status(std::string_view session_id) {
  const std::shared_ptr<Record> record = inner_for(session_id);
  std::lock_guard guard(record->mutex);
  if (!record->pgid) return false;
  emit_status(record->payload());
  return true;
}

Result<void, std::string> DevServerManager::spawn_static_server(std::string_view session_id,
                                                                const fs::path& working_dir,
                                                                const fs::path& entry) {
  const std::shared_ptr<Record> record = inner_for(session_id);
  std::lock_guard starting(record->start_mutex);
  std::optional<std::uint16_t> previous_port;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(record->mutex);
    previous_port = record->end_run(pidfile_);
    generation = record->generation;
  }
  if (previous_port) {
    wait_ports_free({*previous_port}, clock_);
  } else {
    (void)clock_.sleep_for(kStaticPauseWithoutPort, vintrel::CancellationToken::never());
  }
  std::error_code error;
  const fs::path root = fs::canonical(working_dir, error);
  if (error) return Err(failure(TextKey::StaticPreviewNoRoot, error.message()));
  const fs::path file = fs::canonical(entry, error);
  if (error) return Err(failure(TextKey::StaticPreviewNoEntry, error.message()));
  const fs::path relative = file.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..")
    return Err(std::string(vintrel::i18n::t(TextKey::StaticPreviewOutsideRoot)));
  auto server = StaticServer::start(root, relative, preview_port_override());
  if (!server) return Err(failure(TextKey::StaticPreviewBindFailed, server.error()));
  const std::string url =
      "http://127.0.0.1:" + std::to_string((*server)->port()) + "/" + url_path(relative);
  std::lock_guard guard(record->mutex);
  if (record->generation != generation) return {};  // stopped meanwhile: the server closes here
  record->server = std::move(*server);
  record->pgid.reset();
  record->status = DevStatus::Running;
  record->url = url;
  record->message.reset();
  record->cmd = std::string(kStaticCmd);
  record->working_dir = path_text(working_dir);
  emit_status(record->payload());
  return {};
}

void DevServerManager::stop(std::string_view session_id) {
  std::shared_ptr<Record> record;
  {
    std::lock_guard guard(table_mutex_);
    const auto found = table_.find(session_id);
    if (found != table_.end()) {
      record = found->second;
      table_.erase(found);
    }
  }
  if (!record) {
    emit_status(DevStatePayload{.session_id = std::string(session_id)});
    return;
  }
  std::optional<std::uint16_t> port;
  DevStatePayload payload;
  {
    std::lock_guard guard(record->mutex);
    port = record->end_run(pidfile_);
    record->status = DevStatus::Stopped;
    record->url.reset();
    record->message.reset();
    payload = record->payload();
  }
  emit_status(payload);
  if (port) {
    wait_ports_free({*port}, clock_);
  } else {
    (void)clock_.sleep_for(kStopPauseWithoutPort, vintrel::CancellationToken::never());
  }
}

DevStatePayload DevServerManager::status(std::string_view session_id) {
  std::lock_guard guard(table_mutex_);
  const auto found = table_.find(session_id);
  if (found == table_.end()) return DevStatePayload{.session_id = std::string(session_id)};
  std::lock_guard record_guard(found->second->mutex);
  return found->second->payload();
}

void DevServerManager::stop_all() {
  std::map<std::string, std::shared_ptr<Record>, std::less<>> records;
  {
    std::lock_guard guard(table_mutex_);
    records.swap(table_);
  }
  for (auto& [id, record] : records) {
    std::lock_guard guard(record->mutex);
    (void)record->end_run(pidfile_);
  }
  pidfile_.clear();
}

}  // namespace kelvane::devserver
