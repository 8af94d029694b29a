/*
 * Drives window_event_handler with a headless window and a hand-moved clock to pin down when a
 * window that becomes maximized gets its former normal size back. Normal resizes fill
 * last_normal_size, moves build a timed run in last_move and move_count, and a maximized resize
 * weighs these and may hand the size back through the platform. WindowCells carries the state from
 * one event to the next, so the order of the move and resize calls is itself the test input.
 */
#include "app/lib/gui/window_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "app/context/app_config.h"
#include "app/platform/headless_platform.h"

namespace kelvane::gui {
namespace {

using platform::HeadlessPlatform;
using platform::PhysicalSize;
using platform::WindowMoved;
using platform::WindowResized;
using std::chrono::milliseconds;

class WindowEventsTest : public ::testing::Test {
 protected:
  WindowEventsTest() { EXPECT_TRUE(platform_.create_window(context::main_window_config())); }

  // The clock advances before the event is sent, so the handler sees `after` as added to the time
  // since the previous event.
  void move(milliseconds after) {
    clock_.advance(after);
    window_event_handler(cells_, platform_, WindowMoved{"main"}, clock_);
  }
  // The event carries only the size; the maximized state and the scale are queried from the
  // platform, so they must be set first. A scale of nullopt makes the scale query fail.
  void resize(PhysicalSize size, bool maximized, std::optional<double> scale = 1.0) {
    ASSERT_TRUE(platform_.set_window_state("main", maximized, scale));
    window_event_handler(cells_, platform_, WindowResized{"main", size}, clock_);
  }
  // Stays empty until a size is set on the window, which is how a test sees that nothing was
  // restored.
  std::optional<PhysicalSize> given_back() const { return platform_.window("main")->size; }

  HeadlessPlatform platform_;
  vintrel::ManualClock clock_;
  WindowCells cells_;
};

TEST_F(WindowEventsTest, OnlyANormalSizeOfAtLeast960By600LogicalPixelsIsRemembered) {
  struct Case {
    std::string_view name;
    PhysicalSize size;
    std::optional<double> scale;  // none: the query fails
    bool remembered;
  };
  // The limit applies to physical size divided by scale: 1920x1200 at scale 2 is 960x600 and
  // passes, while 1918 / 2 = 959 falls short. With a failed, infinite or zero scale the physical
  // size is compared as it is.
  const Case cases[] = {
      {"exactly the minimum", {960, 600}, 1.0, true},
      {"one pixel narrower", {959, 600}, 1.0, false},
      {"one pixel lower", {960, 599}, 1.0, false},
      {"scale 2, the minimum", {1920, 1200}, 2.0, true},
      {"scale 2, two pixels narrower", {1918, 1200}, 2.0, false},
      {"scale query fails: physical as logical", {960, 600}, std::nullopt, true},
      {"scale not finite", {960, 600}, std::numeric_limits<double>::infinity(), true},
      {"scale zero", {960, 600}, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a size accepted in an earlier row would pass for one remembered in this row.
    cells_.last_normal_size.reset();
    resize(c.size, false, c.scale);
    EXPECT_EQ(cells_.last_normal_size.has_value(), c.remembered);
    if (c.remembered) {
      EXPECT_EQ(*cells_.last_normal_size, c.size);
    }
  }
}

TEST_F(WindowEventsTest, AQuickRunOfMovesIntoTheMaximizedStateGivesTheNormalSizeBack) {
  struct Case {
    std::string_view name;
    std::vector<milliseconds> moves;  // each after the one before
    milliseconds resize_after;        // after the last move
    bool given_back;
  };
  // A restore needs three moves, each less than 250 ms after the one before, and a resize less
  // than 400 ms after the last. In the 250 ms row the count goes 1, 2, 1, 2, so the run is one
  // move short although four moves were sent.
  const Case cases[] = {
      {"three quick moves, 200 ms later",
       {milliseconds(1000), milliseconds(100), milliseconds(100)},
       milliseconds(200),
       true},
      {"only two moves", {milliseconds(1000), milliseconds(100)}, milliseconds(200), false},
      {"the resize 400 ms after the last move",
       {milliseconds(1000), milliseconds(100), milliseconds(100)},
       milliseconds(400),
       false},
      {"a gap of 250 ms starts a new run",
       {milliseconds(1000), milliseconds(100), milliseconds(250), milliseconds(100)},
       milliseconds(100),
       false},
      {"a gap of 249 ms continues the run",
       {milliseconds(1000), milliseconds(249), milliseconds(249)},
       milliseconds(399),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cells outlive a row, so the run and the flag are cleared by hand; last_normal_size is
    // simply overwritten by the 1200x800 resize below.
    cells_.last_move.reset();
    cells_.move_count = 0;
    cells_.maximized_seen = false;
    // Wipes a size given back in an earlier row, which would otherwise look like a restore in this
    // one.
    ASSERT_TRUE(platform_.set_size("main", {0, 0}));
    resize({1200, 800}, false);
    for (milliseconds gap : c.moves) move(gap);
    clock_.advance(c.resize_after);
    resize({1600, 1000}, true);
    EXPECT_EQ(given_back() == (PhysicalSize{1200, 800}), c.given_back);
    // Whatever did not give the size back marks the maximized state as handled.
    EXPECT_EQ(cells_.maximized_seen, !c.given_back);
  }
}

TEST_F(WindowEventsTest, MovesCountARunAndABackwardClockCountsAsQuick) {
  move(milliseconds(0));
  EXPECT_EQ(cells_.move_count, 1U);
  move(milliseconds(249));
  EXPECT_EQ(cells_.move_count, 2U);
  move(milliseconds(250));
  EXPECT_EQ(cells_.move_count, 1U);
  // A last move recorded in the future: no time at all has passed, so the move is quick.
  cells_.last_move = clock_.now() + std::chrono::seconds(10);
  move(milliseconds(0));
  EXPECT_EQ(cells_.move_count, 2U);
}

TEST_F(WindowEventsTest, OnceTheMaximizedStateIsHandledOnlyANormalResizeRearmsTheRestore) {
  resize({1200, 800}, false);
  resize({1600, 1000}, true);  // no drag: handled, stays maximized
  ASSERT_TRUE(cells_.maximized_seen);
  for (milliseconds gap : {milliseconds(100), milliseconds(100), milliseconds(100)}) move(gap);
  resize({1600, 1000}, true);
  EXPECT_FALSE(given_back()) << "maximized seen blocks the restore";

  // This resize does two things: it clears the flag and replaces the remembered 1200x800, so the
  // restore below yields 1100x700.
  resize({1100, 700}, false);
  EXPECT_FALSE(cells_.maximized_seen);
  for (milliseconds gap : {milliseconds(100), milliseconds(100), milliseconds(100)}) move(gap);
  resize({1600, 1000}, true);
  EXPECT_EQ(given_back(), (PhysicalSize{1100, 700}));
  EXPECT_FALSE(cells_.maximized_seen) << "giving the size back does not mark it";
}

TEST_F(WindowEventsTest, NoRememberedSizeAndAFailedMaximizedQueryGiveNothingBack) {
  // The run is long and quick enough, so only the missing size can hold the restore back.
  for (milliseconds gap : {milliseconds(100), milliseconds(100), milliseconds(100)}) move(gap);
  resize({1600, 1000}, true);
  EXPECT_FALSE(given_back()) << "nothing remembered";
  EXPECT_FALSE(cells_.maximized_seen);

  // A maximized query that fails counts as not maximized: the size is remembered.
  ASSERT_TRUE(platform_.set_window_state("main", std::nullopt, 1.0));
  // Sent directly because the resize helper takes a plain bool and would overwrite the failing
  // maximized query.
  window_event_handler(cells_, platform_, WindowResized{"main", {1300, 900}}, clock_);
  EXPECT_EQ(cells_.last_normal_size, (PhysicalSize{1300, 900}));
}

}  // namespace
}  // namespace kelvane::gui
