#include "app/lib/gui/startup_maintenance.h"

#include <utility>

#include "engine/kernel/blocking_pool.h"
#include "engine/kernel/log.h"

namespace kelvane::gui {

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

void submit_startup_maintenance() {
  auto service = sessions::SessionService::open_default();
  if (!service) {
    vintrel::log::line("fts-maintenance", "打开会话库失败，跳过维护：" + service.error().display());
    return;
  }
  std::optional<std::string> vacuumed = service->vacuum_if_fragmented();
  // Dropping the receivers detaches the jobs: their results, which are nothing, are discarded.
  (void)vintrel::BlockingPool::shared().run(
      [service = *service, vacuumed = std::move(vacuumed)]() mutable {
        startup_maintenance(service, std::move(vacuumed));
      });
  (void)vintrel::BlockingPool::shared().run([service = *service] { sidecar_purge(service); });
}

}  // namespace kelvane::gui
