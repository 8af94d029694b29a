#include "engine/capabilities/process_secrets.h"

#include <sys/prctl.h>
#include <unistd.h>  // environ

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "engine/capabilities/secret_env.h"

namespace vintrel::capabilities {
namespace {

struct Vault {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> values;
};

Vault& vault() {
  static Vault instance;
  return instance;
}

// The "NAME=value" entry of `name` in the environment, or null.
char* entry_of(std::string_view name) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
      return *entry;
    }
  }
  return nullptr;
}

}  // namespace

TakenSecrets take_process_secrets() {
  TakenSecrets taken;
  Vault& held = vault();
  std::lock_guard guard(held.mutex);
  for (std::string_view name : secret_env::kSecretVariables) {
    char* entry = entry_of(name);
    if (entry == nullptr) continue;
    const std::string key(name);
    held.values.insert_or_assign(key, std::string(entry + name.size() + 1));
    ::unsetenv(key.c_str());
    // unsetenv only drops the pointer; the text stays where /proc/self/environ shows it (the
    // start-up block) until it is overwritten. glibc never frees environment strings, so the
    // memory is still ours to write.
    ::explicit_bzero(entry, std::strlen(entry));
    ++taken.taken;
  }
  taken.non_dumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return taken;
}

std::optional<std::string> process_secret(std::string_view name) {
  Vault& held = vault();
  std::lock_guard guard(held.mutex);
  const auto found = held.values.find(name);
  if (found == held.values.end()) return std::nullopt;
  return found->second;
}

}  // namespace vintrel::capabilities
