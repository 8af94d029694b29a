// The page side of the window's IPC: the script every page of the application's own origin gets,
// the requests it makes, and the events the window hands it.
//
// The bridge script is injected into the top frame of the application's pages only, at document
// start. It holds the invoke key in a closure and offers the pages
//   window.__KELVANE__.invoke("session_list", {})           -> Promise of the result
//   window.__KELVANE__.invoke("stage_dropped_attachment", bytes, {headers: {...}})
//   window.__KELVANE__.listen("open-workspace", (e) => e.payload.path)  -> unlisten function
// and a "kelvane-event" DOM event on `window` for each delivered event. A call is a POST to
// "ipc://localhost/" + the command (percent-encoded) with the JSON arguments (or the raw bytes) as
// body and the key in the "x-kelvane-invoke-key" header; the answer is the JSON result (status
// 200) or the JSON error (status 400). Raw bytes are an ArrayBuffer, a typed array, a Blob or a
// ReadableStream, the last two read into bytes in the page first; a FormData or URLSearchParams
// is refused with `kNotSendableText`.
//
//   webkit_user_script_new(bridge_script(key).c_str(), ...);
//   webkit_web_view_evaluate_javascript(view, event_script("open-workspace", payload).c_str(),
//   ...);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/attachments/attachments.h"
#include "app/lib/ipc/invocation.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"

namespace kelvane::platform::gtk {

inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcPrefix = "ipc://localhost/";
inline constexpr std::string_view kInvokeKeyHeader = "x-kelvane-invoke-key";
// The name of a dropped file, which the page sends beside its bytes (allowed across origins).
inline constexpr std::string_view kFileNameHeader = attachments::kFileNameHeader;
inline constexpr int kAnswerOk = 200;
inline constexpr int kAnswerError = 400;
// How the bridge refuses arguments it does not send.
inline constexpr std::string_view kNotSendableText =
    "the arguments of a call are a JSON value or bytes, not form data";

// The bridge for pages of `app_origin`; `invoke_key` is lower-case hex (InvokeKey).
[[nodiscard]] std::string bridge_script(std::string_view invoke_key, std::string_view app_origin);

// Hands one event to the bridge of a page, when the page has one.
[[nodiscard]] std::string event_script(std::string_view name, const vintrel::json::Json& payload);

// The command of an IPC request URL ("ipc://localhost/session_list?x" gives "session_list"):
// the path after the prefix, cut at "?" or "#", percent-decoded. None for any other URL or an
// empty command.
[[nodiscard]] std::optional<std::string> ipc_command(std::string_view url);

// The arguments of a request: a JSON body ("application/json", or no content type) must be one
// JSON value (empty means {}); any other content type is raw bytes.
[[nodiscard]] vintrel::Result<ipc::Payload, std::string>
ipc_payload(std::optional<std::string_view> content_type, std::string body);

// The status and body of an answer.
struct IpcAnswer {
  int status = kAnswerOk;
  std::string body;
};
[[nodiscard]] IpcAnswer ipc_answer(const ipc::Answer& answer);

}  // namespace kelvane::platform::gtk
