#include "app/lib/ipc_gate/call_gate.h"

#include <utility>

#include "app/lib/ipc/catalogue.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::ipc_gate {
namespace {

using context::Access;
using context::AccessDecision;
using context::PageOrigin;
using vintrel::json::Json;

constexpr std::string_view kLogTag = "ipc";
// Page-supplied texts in a log line are cut to this many bytes.
constexpr std::size_t kMaxLoggedBytes = 200;

// A text a page chose, made safe for one log line: cut at a character boundary, control
// characters shown as "?", so a crafted name cannot forge or break lines.
std::string loggable(std::string_view text) {
  const std::string_view cut = vintrel::utf8::truncate(text, kMaxLoggedBytes);
  std::string out = vintrel::utf8::decode_lossy(cut);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  if (cut.size() < text.size()) out += "...";
  return out;
}

void log_refusal(std::string_view command, const CallSource& source, std::string_view why) {
  std::string line = "refused `";
  line += loggable(command);
  line += "` from window `";
  line += loggable(source.window_label);
  line += "` (origin `";
  line += loggable(source.origin);
  line += "`): ";
  line += why;
  vintrel::log::line(kLogTag, line);
}

AccessDecision refused(std::string_view command) {
  return AccessDecision{Access::Refused, {}, context::not_allowed_text(command)};
}

}  // namespace

CallGate::CallGate(const context::CommandAuthority& authority, const InvokeKey& key,
                   std::string_view app_origin)
    : authority_(authority), key_(key), app_origin_(app_origin) {}

AccessDecision CallGate::check(std::string_view command, const CallSource& source) const {
  // Both checks come before the authority is asked: its table grants nothing to other origins
  // today, but a call from a page that is not the application's must never depend on that.
  if (source.origin != app_origin_) {
    log_refusal(command, source, "the page is not the application's");
    return refused(command);
  }
  if (!source.invoke_key) {
    log_refusal(command, source, "the call carries no invoke key");
    return refused(command);
  }
  if (!key_.matches(source.invoke_key)) {
    log_refusal(command, source, "the call carries a wrong invoke key");
    return refused(command);
  }
  return authority_.decide({.command = command,
                            .window_label = source.window_label,
                            .webview_label = source.webview_label,
                            .page = PageOrigin::Local});
}

void deliver_call(const CallGate& gate, const CallSource& source, ipc::Invocation invocation,
                  const ipc::DispatchContext& dispatch, PluginModules* plugins) {
  ipc::Payload payload = std::move(invocation.payload);
  deliver_call(
      gate, source, std::move(invocation),
      [payload = std::move(payload)]() mutable -> vintrel::Result<ipc::Payload, std::string> {
        return std::move(payload);
      },
      dispatch, plugins);
}

void deliver_call(const CallGate& gate, const CallSource& source, ipc::Invocation invocation,
                  ipc::PayloadReader read_payload, const ipc::DispatchContext& dispatch,
                  PluginModules* plugins) {
  AccessDecision decision = gate.check(invocation.command, source);
  ipc::Resolver& resolver = invocation.resolver;
  // Everything the name alone decides is answered before the body is read.
  switch (decision.access) {
  case Access::Refused: resolver.reject(Json(std::move(decision.refusal))); return;
  case Access::Plugin:
    if (plugins == nullptr) {
      resolver.reject(Json(ipc::not_available_text(invocation.command)));
      return;
    }
    break;
  case Access::Application:
    // The dispatcher drops an unknown call unanswered, so the name is looked up first while the
    // resolver is still here to answer it.
    if (ipc::find_command(invocation.command) == nullptr) {
      resolver.reject(Json(ipc::not_found_text(invocation.command)));
      return;
    }
    break;
  }
  auto payload = read_payload();
  if (!payload) {
    resolver.reject(Json(std::move(payload).error()));
    return;
  }
  invocation.payload = std::move(payload).value();
  if (decision.access == Access::Plugin) {
    plugins->handle(std::move(invocation), std::move(decision.grants));
    return;
  }
  (void)ipc::command_dispatcher(dispatch, std::move(invocation));
}

}  // namespace kelvane::ipc_gate
