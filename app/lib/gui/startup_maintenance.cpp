#include "app/lib/gui/startup_maintenance.h"

#include "engine/kernel/blocking_pool.h"

namespace kelvane::gui {

void startup_maintenance() {
  // Deliberately empty until the session store has its maintenance operations (see the header).
}

void submit_startup_maintenance() {
  // Dropping the receiver detaches the job: its result, which is nothing, is discarded.
  (void)vintrel::BlockingPool::shared().run([] { startup_maintenance(); });
}

}  // namespace kelvane::gui
