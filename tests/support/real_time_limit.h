// The bound of a test's real-time wait for something that the code under test is expected to do
// (a thread reaching a wait, an event arriving, a request reaching a loopback server).
//
// The bound never decides a passing test: it only turns a broken one into a failure instead of a
// hang. It is therefore far above anything a loaded machine takes (several test programs per core,
// beside a CPU hog), and still below ctest's own time-out of a test, so that the failure names the
// wait that did not end. A test that expects something NOT to happen must not wait for this long;
// it checks after an event that orders the two instead.
//
//   EXPECT_TRUE(changed_.wait_for(lock, kelvane::testing::kRealTimeLimit, [&] { return done; }));
#pragma once

#include <chrono>

namespace kelvane::testing {

inline constexpr std::chrono::seconds kRealTimeLimit{120};

}  // namespace kelvane::testing
