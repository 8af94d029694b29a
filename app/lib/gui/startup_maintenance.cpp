#include "app/lib/gui/startup_maintenance.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/session_store/database.h"
#include "app/sessions/maintenance.h"
#include "app/sessions/session_service.h"
#include "engine/capabilities/fs.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/log.h"

namespace kelvane::gui {
namespace {

namespace stdfs = std::filesystem;

// The fields of /proc/<pid>/stat between the command name and the start: the start is field 22,
// the name's closing parenthesis ends field 2.
constexpr int kFieldsBeforeStartTime = 22 - 2 - 1;

// File times come from a clock that may run a tick behind the system clock, so a file written
// right after the start can carry a time before it. Files this close to the start are left alone.
constexpr std::chrono::seconds kStartMargin{1};

// How long ago this process started, from its start in clock ticks since boot; none when the
// system does not say.
std::optional<std::chrono::nanoseconds> process_age() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; the fields follow its last ')'.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 0; i < kFieldsBeforeStartTime && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  // The start counts time spent suspended, as CLOCK_BOOTTIME does; were it not to, the age
  // would come out longer and the start earlier, which only leaves more files alone.
  timespec now{};
  if (per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const auto since_boot = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  const auto started =
      std::chrono::nanoseconds(std::chrono::seconds(ticks)) / per_second;  // rounded down
  if (started > since_boot) return std::nullopt;
  return since_boot - started;
}

}  // namespace

void startup_maintenance(const sessions::SessionService& service,
                         std::optional<std::string> vacuumed) {
  if (auto rebuilt = service.rebuild_search_index(); !rebuilt) {
    vintrel::log::line("fts-migrate", "重建索引失败（搜索仍可用，只是口径还是旧的）：" +
                                          rebuilt.error().display());
  }
  if (auto purged = service.purge_archived_sessions(); !purged) {
    vintrel::log::line("archive-purge",
                       "清理存量归档会话失败（不影响启动）：" + purged.error().display());
  }
  vintrel::log::line("fts-maintenance", service.fts_maintenance_after_vacuum(std::move(vacuumed)));
  auto swept = service.sweep_rewind_stores();
  if (swept) {
    vintrel::log::line("rewind-sweep", *swept);
  } else {
    vintrel::log::line("rewind-sweep",
                       "清理代码快照失败（不影响启动）：" + swept.error().display());
  }
}

void sidecar_purge(const sessions::SessionService& service) {
  if (auto stripped = service.strip_legacy_display_keys(); !stripped) {
    vintrel::log::line("sidecar-purge",
                       "旧版显示字段清理失败（下次启动重试）：" + stripped.error().display());
  } else if (*stripped > 0) {
    vintrel::log::line("sidecar-purge",
                       "旧版显示字段清理完成：" + std::to_string(*stripped) + " 会话");
  }
  auto purged = service.purge_streaming_sidecar_backlog();
  if (!purged) {
    vintrel::log::line("sidecar-purge",
                       "存量 streaming 清理失败（下次启动重试）：" + purged.error().display());
    return;
  }
  const auto [sessions, events] = *purged;
  if (sessions == 0) return;
  vintrel::log::line("sidecar-purge", "存量 streaming 清理完成：" + std::to_string(sessions) +
                                          " 会话 / " + std::to_string(events) + " 事件");
}

std::vector<stdfs::path> own_write_dirs() {
  std::vector<stdfs::path> dirs = {app_home::app_data_dir(), app_home::app_data_dir() / "logs"};
  if (auto db_dir = session_store::session_db_dir()) {
    dirs.push_back(*db_dir);
    dirs.push_back(*db_dir / sessions::kDisplayBackupDirName);
  }
  // The engine home is usually the data directory itself.
  std::vector<stdfs::path> unique;
  for (stdfs::path& dir : dirs) {
    dir = dir.lexically_normal();
    if (std::find(unique.begin(), unique.end(), dir) == unique.end()) unique.push_back(dir);
  }
  return unique;
}

std::optional<std::chrono::system_clock::time_point> process_start_time() {
  const std::optional<std::chrono::nanoseconds> age = process_age();
  if (!age) return std::nullopt;
  return std::chrono::system_clock::now() -
         std::chrono::duration_cast<std::chrono::system_clock::duration>(*age);
}

void remove_interrupted_writes(const std::vector<stdfs::path>& dirs,
                               std::chrono::system_clock::time_point started) {
  for (const stdfs::path& dir : dirs) {
    auto removed =
        vintrel::capabilities::fs::remove_interrupted_temp_files(dir, started - kStartMargin);
    if (!removed) {
      vintrel::log::line("temp-sweep", "清理中断写入留下的临时文件失败（不影响启动）：" +
                                           removed.error().message());
    } else if (*removed > 0) {
      vintrel::log::line("temp-sweep", "已清理中断写入留下的临时文件 " + std::to_string(*removed) +
                                           " 个：" + dir.string());
    }
  }
}

StartupJobs::~StartupJobs() {
  for (vintrel::OneShotReceiver<std::monostate>& job : jobs_) (void)job.receive();
}

StartupJobs submit_startup_maintenance() {
  StartupJobs jobs;
  vintrel::BlockingPool& pool = vintrel::BlockingPool::shared();
  // Without a known start no file can be told apart from a concurrent writer's: none is removed.
  if (const auto started = process_start_time()) {
    jobs.add(pool.run([started = *started] { remove_interrupted_writes(own_write_dirs(), started); }));
  }
  auto service = sessions::SessionService::open_default();
  if (!service) {
    vintrel::log::line("fts-maintenance", "打开会话库失败，跳过维护：" + service.error().display());
    return jobs;
  }
  std::optional<std::string> vacuumed = service->vacuum_if_fragmented();
  jobs.add(pool.run([service = *service, vacuumed = std::move(vacuumed)]() mutable {
    startup_maintenance(service, std::move(vacuumed));
  }));
  jobs.add(pool.run([service = *service] { sidecar_purge(service); }));
  return jobs;
}

}  // namespace kelvane::gui
