// ScopedSorbelOrigin: the hosted service's test deployment at a loopback server, and active, for
// the life of the object; the compiled-in origin and the production deployment come back after.
//
//   LoopbackHttpServer server;
//   ScopedSorbelOrigin origin(server.url(""));
//   ... every request built now goes to the server ...
#pragma once

#include <string_view>

#include "app/sorbel_env/sorbel_env.h"

namespace kelvane::testing {

class ScopedSorbelOrigin {
 public:
  explicit ScopedSorbelOrigin(std::string_view origin) {
    sorbel_env::set_origin(sorbel_env::SorbelEnv::Test, origin);
    sorbel_env::set_active_env("test");
  }
  ~ScopedSorbelOrigin() {
    sorbel_env::set_origin(sorbel_env::SorbelEnv::Test, "");
    sorbel_env::set_active_env("prod");
  }
  ScopedSorbelOrigin(const ScopedSorbelOrigin&) = delete;
  ScopedSorbelOrigin& operator=(const ScopedSorbelOrigin&) = delete;

  // Points the test deployment elsewhere (a closed port, another server).
  void move_to(std::string_view origin) {
    sorbel_env::set_origin(sorbel_env::SorbelEnv::Test, origin);
  }
};

}  // namespace kelvane::testing
