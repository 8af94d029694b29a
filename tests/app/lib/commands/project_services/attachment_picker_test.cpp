// The attachment picker on the GTK platform without a window: what runs where, and what a worker
// is told when the main loop never answers. GTK itself is never initialised here; the posted
// picker runs when the test turns the main context.
#include "app/lib/commands/project_services/attachment_picker.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "app/platform/gtk/gtk_platform.h"
#include "engine/toolkit/json.h"
#include "tests/support/watched_clock.h"

namespace kelvane::project_services {
namespace {

using vintrel::json::Json;

class AttachmentPickerGtkTest : public ::testing::Test {
 protected:
  ~AttachmentPickerGtkTest() override {
    // Whatever is still posted runs now, while the platform is there.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // The platform's main thread is the test's.
  platform::gtk::GtkPlatform platform_{platform::gtk::GtkOptions{}};
};

TEST_F(AttachmentPickerGtkTest, ThePickerOpensOnlyOnTheMainThread) {
  std::optional<vintrel::Result<std::optional<std::vector<std::string>>, std::string>> picked;
  std::thread([&] { picked = pick_attachment_paths(platform_); }).join();
  ASSERT_TRUE(picked && !*picked);
  EXPECT_EQ(picked->error(), kPickerOffMainThread);
}

TEST_F(AttachmentPickerGtkTest, AWorkerWaitsForTheMainLoopToRunThePicker) {
  kelvane::testing::WatchedClock clock;
  std::optional<vintrel::Result<Json, std::string>> answer;
  std::thread worker([&] { answer = pick_attachment_paths_on_main(platform_, clock); });
  ASSERT_TRUE(clock.wait_for_pending(1));
  // The picker was posted before the worker began to wait. The loop has no window to show a
  // chooser over, so the chooser counts as cancelled.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  worker.join();
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_EQ(**answer, Json(nullptr));
}

TEST_F(AttachmentPickerGtkTest, AMainLoopThatNeverAnswersEndsTheWaitAfterAnHour) {
  kelvane::testing::WatchedClock clock;
  std::optional<vintrel::Result<Json, std::string>> answer;
  std::thread worker([&] { answer = pick_attachment_paths_on_main(platform_, clock); });
  ASSERT_TRUE(clock.wait_for_pending(1));
  EXPECT_EQ(clock.pending().front(), clock.now() + kPickerWait);
  clock.advance(kPickerWait);
  worker.join();
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(), kPickerGaveNoAnswer);
}

}  // namespace
}  // namespace kelvane::project_services
