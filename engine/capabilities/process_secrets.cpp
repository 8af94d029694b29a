#include "engine/capabilities/process_secrets.h"

#include <sys/prctl.h>
#include <unistd.h>  // environ

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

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

// Moves the variable `name` from the environment into the vault; false when it is not set.
bool take_one(Vault& held, std::string_view name) {
  char* entry = entry_of(name);
  if (entry == nullptr) return false;
  const std::string key(name);
  held.values.insert_or_assign(key, std::string(entry + name.size() + 1));
  ::unsetenv(key.c_str());
  // unsetenv only drops the pointer; the text stays where /proc/self/environ shows it (the
  // start-up block) until it is overwritten. glibc never frees environment strings, so the
  // memory is still ours to write.
  ::explicit_bzero(entry, std::strlen(entry));
  return true;
}

// Variables the process and its children run on: a record naming one of them must not take it
// away from them.
bool is_process_essential(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kEssential = {"PATH",
                                                                  "HOME",
                                                                  "USER",
                                                                  "LOGNAME",
                                                                  "SHELL",
                                                                  "PWD",
                                                                  "TMPDIR",
                                                                  "TERM",
                                                                  "DISPLAY",
                                                                  "WAYLAND_DISPLAY",
                                                                  "LANG",
                                                                  "LANGUAGE",
                                                                  "DBUS_SESSION_BUS_ADDRESS",
                                                                  "VINTREL_HOME"};
  return std::find(kEssential.begin(), kEssential.end(), name) != kEssential.end() ||
         name.starts_with("LC_") || name.starts_with("XDG_");
}

bool is_variable_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

TakenSecrets take_process_secrets() {
  return take_process_secrets({});
}

TakenSecrets take_process_secrets(std::span<const std::string> more) {
  TakenSecrets taken;
  Vault& held = vault();
  std::lock_guard guard(held.mutex);
  for (std::string_view name : secret_env::kSecretVariables) {
    if (take_one(held, name)) ++taken.taken;
  }
  for (const std::string& name : more) {
    if (!is_variable_name(name) || is_process_essential(name)) continue;
    if (take_one(held, name)) ++taken.taken;
  }
  taken.non_dumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return taken;
}

std::optional<std::string> process_secret(std::string_view name) {
  Vault& held = vault();
  std::lock_guard guard(held.mutex);
  const auto found = held.values.find(name);
  if (found != held.values.end()) return found->second;
  // Not taken: the environment is only read here, as changing it while other threads run is not
  // safe.
  if (!is_variable_name(name) || is_process_essential(name)) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace vintrel::capabilities
