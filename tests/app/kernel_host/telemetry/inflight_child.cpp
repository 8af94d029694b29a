// The other process of the restart test: records a turn as started for SESSION with TEXT, then
// dies by SIGKILL in the middle of that turn, as a crashed application would, leaving its record
// behind. The database is the telemetry's own (`VINTREL_HOME` of the environment given).
//
//   kelvane_telemetry_inflight_child SESSION TEXT
#include <csignal>

#include "app/kernel_host/telemetry/inflight.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  kelvane::telemetry::mark_inflight(argv[1], argv[2], std::string("0123abcd"), true);
  std::raise(SIGKILL);
  return 0;
}
