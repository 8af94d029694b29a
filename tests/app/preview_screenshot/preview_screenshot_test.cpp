// The bridge from a command's worker to the main thread's snapshot, on the headless platform
// and the manual clock: refused regions, the platform's refusal, the answer, the time-out and a
// completion after it.
#include "app/preview_screenshot/preview_screenshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "app/platform/headless_platform.h"
#include "tests/support/watched_clock.h"

namespace kelvane::preview_screenshot {
namespace {

using platform::HeadlessPlatform;
using platform::PngImage;
using platform::ViewRegion;
using Capture = vintrel::Result<PngImage, std::string>;

// A capture blocks its caller until the snapshot completes or the clock runs out. The tests
// therefore call it on a worker thread, while the test's own thread plays the main thread and
// completes snapshots or moves the clock. If the window cannot be created, the test body does not
// run.
class PreviewScreenshotTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform_.create_window(context::main_window_config())); }

  HeadlessPlatform platform_;
  kelvane::testing::WatchedClock clock_;
};

TEST_F(PreviewScreenshotTest, ARegionWithoutAreaOrWindowIsRefusedAtOnce) {
  struct Case {
    std::string_view name;
    std::string_view label;
    ViewRegion region;
    std::string error;
  };
  // Each case has one thing wrong, so the error names its cause. NaN compares false with
  // everything, so a plain "w <= 0" check would let it through.
  const Case cases[] = {
      {"no width", "main", {0, 0, 0, 10}, std::string(kInvalidRegion)},
      {"negative height", "main", {5, 5, 10, -1}, std::string(kInvalidRegion)},
      {"not a number", "main", {0, 0, std::nan(""), 10}, std::string(kInvalidRegion)},
      {"no such window", "gone", {0, 0, 10, 10}, platform::no_window_text("gone")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called without a worker: a refusal has to return by itself, because nobody here would
    // complete a snapshot or advance the clock.
    EXPECT_EQ(capture_region_png(platform_, c.label, c.region, clock_).error(), c.error);
    EXPECT_TRUE(platform_.pending_snapshots().empty()) << "the web view was not asked";
  }
}

TEST_F(PreviewScreenshotTest, TheFirstCompletionIsTheAnswer) {
  struct Case {
    std::string_view name;
    Capture completion;
  };
  const Case cases[] = {
      {"a picture", PngImage{"\x89PNG bytes"}},
      {"the web view's failure", vintrel::Err(std::string("render process gone"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written by the worker and read only after join, which orders the two accesses without a
    // lock. It is declared before the thread so that it outlives it.
    std::optional<Capture> answer;
    std::jthread worker([&] {
      answer = capture_region_png(platform_, "main", {-10, 20, 300.5, 40}, clock_);
    });
    // Once the worker waits on the clock, its snapshot must already have been requested; the next
    // check relies on that order.
    ASSERT_TRUE(clock_.wait_for_pending(1));
    ASSERT_EQ(platform_.pending_snapshots().size(), 1U);
    const ViewRegion asked = platform_.pending_snapshots().front();
    EXPECT_EQ(std::tie(asked.x, asked.y, asked.w, asked.h),
              std::make_tuple(-10.0, 20.0, 300.5, 40.0))
        << "the region goes to the web view unchanged";
    platform_.complete_snapshots(c.completion);
    worker.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->has_value(), c.completion.has_value());
    if (c.completion) {
      EXPECT_EQ((*answer)->bytes, c.completion->bytes);
    } else {
      EXPECT_EQ(answer->error(), c.completion.error());
    }
  }
}

TEST_F(PreviewScreenshotTest, ASnapshotThatNeverCompletesTimesOutAndALateOneChangesNothing) {
  std::optional<Capture> answer;
  std::jthread worker([&] {
    answer = capture_region_png(platform_, "main", {0, 0, 8, 8}, clock_);
  });
  ASSERT_TRUE(clock_.wait_for_pending(1));
  // Advancing by exactly the limit is enough to end the wait; no real time passes.
  clock_.advance(kSnapshotWait);
  worker.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), kSnapshotTimedOut);
  // The worker's call has already returned, so a late completion must not depend on anything that
  // lived on its stack.
  platform_.complete_snapshots(PngImage{"late"});  // dropped: nobody waits
  EXPECT_TRUE(platform_.pending_snapshots().empty());
}

TEST_F(PreviewScreenshotTest, TheClipboardGetsThePicture) {
  ASSERT_TRUE(write_png_to_clipboard(platform_, PngImage{"png"}, clock_));
  ASSERT_TRUE(platform_.clipboard());
  EXPECT_EQ(platform_.clipboard()->bytes, "png");
}

}  // namespace
}  // namespace kelvane::preview_screenshot
