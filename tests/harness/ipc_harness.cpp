// kelvane_ipc_harness: the real start-up on the headless platform, driven by JSON lines.
//
// Test infrastructure, not a feature: it runs `gui::run` as the program does, with the headless
// platform in place of the window, and stands in for the pages. Each line on standard input is
// one call:
//   {"id": any, "cmd": "session_list", "args": {...}, "window": "main"}
// ("args" defaults to {}, "window" to "main"), or a question to the harness itself:
//   {"id": any, "harness": "windows"}                  the platform's windows as it records them
//   {"id": any, "harness": "opened"}                   what the opener was asked to open or show:
//                                                      [{"kind": "open"|"reveal", "path"}], in
//                                                      order
//   {"id": any, "harness": "save_as", "path": text|null} what later save dialogs answer, as if
//                                                      the user chose that path (null: cancel)
// Each line on standard output is one of:
//   {"ready": {"windows": [labels]}}                   the loop runs; calls are taken from now on
//   {"id": ..., "ok": true, "result": ...}             a call's result
//   {"id": ..., "ok": false, "error": ...}             a call's error (the shell's own texts)
//   {"event": name, "payload": ..., "window": label}   an emitted event (null: every window)
//   {"second_launch": {"args": [...], "cwd": ...}}     a later launch handed over to this one
// A line that is not a call is answered with an error beginning "harness: ". The end of standard
// input ends the loop; asynchronous calls still running answer before the program exits. What the
// product itself prints to standard output (the start-up jobs' report lines) goes to standard
// error, so the protocol lines are the only ones on standard output.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>

#include "app/context/app_config.h"
#include "app/lib/gui/gui.h"
#include "app/lib/gui/platform_shell.h"
#include "app/platform/headless_platform.h"
#include "app/platform/single_instance.h"
#include "engine/toolkit/json.h"

namespace {

using kelvane::platform::CallHandler;
using kelvane::platform::HeadlessPlatform;
using vintrel::json::Json;

// The original standard output, kept for the protocol; fd 1 itself then points at standard error.
int protocol_fd = STDOUT_FILENO;

// Answers and events come from the main thread and from worker threads; one line at a time.
void write_line(const Json& line) {
  static std::mutex mutex;
  const std::string text = vintrel::json::dump(line) + "\n";
  std::lock_guard guard(mutex);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(protocol_fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) std::abort();  // the test reading us is gone
    done += static_cast<std::size_t>(wrote);
  }
}

void answer_error(const Json& id, std::string text) {
  write_line(Json{{"id", id}, {"ok", false}, {"error", "harness: " + std::move(text)}});
}

// Every window with what the shell did to it: {"label", "title", "page", "visible", "focused",
// "minimized", "minimizable", "shows", "focuses"}, in creation order.
Json windows_of(const HeadlessPlatform& platform) {
  Json windows = Json::array();
  for (const std::string& label : platform.window_labels()) {
    const auto window = platform.window(label);
    if (!window) continue;
    windows.push_back(Json{{"label", label},
                           {"title", window->config.title},
                           {"page", window->config.page},
                           {"center", window->config.center},
                           {"visible", window->visible},
                           {"focused", window->focused},
                           {"minimized", window->minimized},
                           {"minimizable", window->minimizable},
                           {"shows", window->shows},
                           {"focuses", window->focuses}});
  }
  return windows;
}

Json opened_of(const HeadlessPlatform& platform) {
  Json opened = Json::array();
  for (const HeadlessPlatform::Opened& entry : platform.opened()) {
    opened.push_back(
        Json{{"kind", entry.kind == HeadlessPlatform::OpenKind::Open ? "open" : "reveal"},
             {"path", entry.path}});
  }
  return opened;
}

void take_call(HeadlessPlatform& platform, std::string_view key, const CallHandler& deliver,
               const std::string& line) {
  auto parsed = vintrel::json::parse_strict(line);
  if (!parsed) return answer_error(Json(), "a call is one JSON object per line");
  Json call = std::move(parsed).value();
  if (!call.is_object()) return answer_error(Json(), "a call is one JSON object per line");
  const Json id = call.contains("id") ? call.at("id") : Json();
  if (call.contains("harness")) {
    if (call.at("harness") == "windows") {
      return write_line(Json{{"id", id}, {"ok", true}, {"result", windows_of(platform)}});
    }
    if (call.at("harness") == "opened") {
      return write_line(Json{{"id", id}, {"ok", true}, {"result", opened_of(platform)}});
    }
    if (call.at("harness") == "save_as") {
      const Json path = call.value("path", Json());
      if (!path.is_null() && !path.is_string()) return answer_error(id, "\"path\" is a string");
      platform.answer_save_dialogs(path.is_null() ? std::nullopt
                                                  : std::optional(path.get<std::string>()));
      return write_line(Json{{"id", id}, {"ok", true}, {"result", nullptr}});
    }
    return answer_error(id, "unknown question");
  }
  if (!call.contains("cmd") || !call.at("cmd").is_string()) {
    return answer_error(id, "a call needs \"cmd\" as a string");
  }
  std::string window = "main";
  if (call.contains("window")) {
    if (!call.at("window").is_string()) return answer_error(id, "\"window\" is a string");
    window = call.at("window").get<std::string>();
  }
  auto calling = platform.calling_window(window);
  if (!calling) return answer_error(id, kelvane::platform::no_window_text(window));

  kelvane::ipc::Invocation invocation;
  invocation.command = call.at("cmd").get<std::string>();
  invocation.payload = call.contains("args") ? call.at("args") : Json::object();
  invocation.window = std::move(calling);
  invocation.resolver = kelvane::ipc::Resolver([id](kelvane::ipc::Answer answer) {
    write_line(Json{
        {"id", id}, {"ok", answer.ok}, {answer.ok ? "result" : "error", std::move(answer.value)}});
  });
  // The harness is the application's own page: its origin and the key the shell gave it.
  deliver(kelvane::platform::PageCall{.origin = std::string(kelvane::context::kAppOrigin),
                                      .invoke_key = std::string(key),
                                      .window_label = window,
                                      .invocation = std::move(invocation)});
}

int drive(HeadlessPlatform& platform, std::string_view key, const CallHandler& deliver) {
  write_line(Json{{"ready", Json{{"windows", platform.window_labels()}}}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    take_call(platform, key, deliver, line);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  protocol_fd = ::dup(STDOUT_FILENO);
  if (protocol_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  HeadlessPlatform platform(drive);
  platform.observe_events([](const HeadlessPlatform::Emitted& event) {
    write_line(Json{{"event", event.name},
                    {"payload", event.payload},
                    {"window", event.window ? Json(*event.window) : Json()}});
  });
  kelvane::gui::PlatformShell shell(platform, kelvane::platform::this_launch(argc, argv),
                                    [](kelvane::platform::SecondLaunch launch) {
                                      write_line(Json{{"second_launch", to_json(launch)}});
                                    });
  kelvane::gui::run(shell, kelvane::gui::built_startup_neighbours());
}
