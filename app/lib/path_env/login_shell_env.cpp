#include "app/lib/path_env/login_shell_env.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "app/lib/path_env/process_env.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/deadline.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::path_env {
namespace {

// The probe's own shell state, and the values the product sets itself after the import.
constexpr std::array<std::string_view, 6> kKeptNames = {"VINTREL_HOME", "BROWSER", "SHLVL",
                                                        "PWD",          "OLDPWD",  "_"};

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_variable_name(std::string_view name) {
  if (name.empty() || !(is_ascii_letter(name[0]) || name[0] == '_')) return false;
  for (char c : name) {
    if (!(is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool is_kept(std::string_view name) {
  for (std::string_view kept : kKeptNames) {
    if (name == kept) return true;
  }
  return false;
}

}  // namespace

std::string login_shell_command() {
  return "printf %s '" + std::string(kEnvStartMarker) + "'; env; printf %s '" +
         std::string(kEnvEndMarker) + "'";
}

bool path_finds_node(std::string_view path_list) {
  while (true) {
    const std::size_t colon = path_list.find(':');
    const std::string_view dir = path_list.substr(0, colon);
    if (!dir.empty()) {
      std::error_code ignored;
      if (std::filesystem::is_regular_file(std::filesystem::path(dir) / "node", ignored)) {
        return true;
      }
    }
    if (colon == std::string_view::npos) return false;
    path_list.remove_prefix(colon + 1);
  }
}

std::vector<EnvVar> parse_login_shell_env(std::string_view output) {
  const std::size_t start = output.find(kEnvStartMarker);
  if (start == std::string_view::npos) return {};
  const std::size_t body = start + kEnvStartMarker.size();
  const std::size_t end = output.find(kEnvEndMarker, body);
  if (end == std::string_view::npos) return {};

  std::vector<EnvVar> found;
  std::string_view rest = vintrel::utf8::trim(output.substr(body, end - body));
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    // A profile that ends its lines with CR LF leaves no carriage return in a value.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, equals);
    if (!is_variable_name(name) || is_kept(name)) continue;
    found.push_back(EnvVar{std::string(name), std::string(line.substr(equals + 1))});
  }
  return found;
}

void import_login_shell_env(const vintrel::Clock& clock) {
  const char* path = std::getenv("PATH");
  if (path != nullptr && path_finds_node(path)) return;

  vintrel::world::Command probe(login_shell());
  probe.arg("-ilc").arg(login_shell_command());
  probe.stdin_from(vintrel::world::Stdio::Null)
      .stdout_to(vintrel::world::Stdio::Pipe)
      .stderr_to(vintrel::world::Stdio::Null);
  // The wait happens here while the child's output is pumped on its own thread; at the deadline
  // the shell's whole process group is killed, so a profile that hangs (or starts something that
  // keeps the pipe open) costs start-up no more than the time-out.
  auto output = vintrel::world::run_command(
      probe, {.deadline = vintrel::Deadline::after(clock, kLoginShellTimeout),
              .max_output_bytes = kMaxLoginShellOutputBytes,
              .kill_on_stdout_overflow = true});
  if (!output || output->stdout_truncated) return;
  for (const EnvVar& var : parse_login_shell_env(output->stdout)) {
    set_startup_var(var.name, var.value);
  }
}

}  // namespace kelvane::path_env
