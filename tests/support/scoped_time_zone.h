// ScopedTimeZone: runs the process in one time zone for the life of the object, so that local
// dates do not depend on the machine's zone, then restores the zone it found. The C library reads
// TZ again only when told to, so both sides call tzset. As with ScopedEnv, set it up before any
// thread of the code under test starts and drop it after they have ended.
//
//   ScopedTimeZone zone("CST-8");  // POSIX form: no time-zone database needed
//   EXPECT_EQ(local_date_string(time), ...);
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/scoped_env.h"

namespace kelvane::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(std::string zone) : env_(std::in_place, "TZ", std::move(zone)) {
    ::tzset();
  }
  // The variable is restored before the C library reads it again.
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace kelvane::testing
