// ScopedEnv: sets or clears one environment variable for the life of the object, then restores
// it. Only for tests that run no other thread reading the environment meanwhile.
//
//   ScopedEnv proxy("HTTPS_PROXY", std::nullopt);      // cleared
//   ScopedEnv dump("VINTREL_WIRE_DUMP", "1");          // set
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kelvane::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kelvane::testing
