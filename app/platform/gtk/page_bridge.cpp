#include "app/platform/gtk/page_bridge.h"

#include <utility>

#include "engine/toolkit/percent_decode.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::platform::gtk {
namespace {

using vintrel::json::Json;

// The script's text. The origin check repeats the injection's own restriction: should the top
// frame ever show a page of another origin, that page gets no bridge and never sees the key.
//
// Only bytes and JSON text leave the page. WebKit cannot hand the shell a request body that
// refers to a Blob (a Blob, a File, a FormData holding one): asking for such a body ends the
// whole process. So the bridge reads a Blob or a stream into bytes here, in the page, and
// refuses a FormData; since only the bridge holds the key, no call that passes the shell's
// checks carries such a body.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  "use strict";
  var origin = @ORIGIN@;
  if (window.top !== window || location.protocol + "//" + location.host !== origin) return;
  if (window.__KELVANE__) return;
  var key = @KEY@;
  var listeners = new Map();
  // The body of a call: {raw, body}, the body bytes or JSON text.
  function bodyOf(args) {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      return Promise.resolve({ raw: true, body: args });
    }
    if (args instanceof Blob || args instanceof ReadableStream) {
      return new Response(args).arrayBuffer().then(function (bytes) {
        return { raw: true, body: bytes };
      });
    }
    if (args instanceof FormData || args instanceof URLSearchParams) {
      return Promise.reject(@NOT_SENDABLE@);
    }
    return Promise.resolve({ raw: false, body: JSON.stringify(args === undefined ? {} : args) });
  }
  function invoke(command, args, options) {
    var headers = {};
    if (options && options.headers) {
      Object.keys(options.headers).forEach(function (name) {
        headers[name] = options.headers[name];
      });
    }
    headers[@KEY_HEADER@] = key;
    return bodyOf(args).then(function (sent) {
      headers["Content-Type"] = sent.raw ? "application/octet-stream" : "application/json";
      return fetch(@PREFIX@ + encodeURIComponent(command), {
        method: "POST",
        headers: headers,
        body: sent.body
      });
    }).then(function (response) {
      return response.text().then(function (text) {
        var value = text ? JSON.parse(text) : null;
        if (!response.ok) throw value;
        return value;
      });
    });
  }
  function listen(name, handler) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return function () { listeners.get(name).delete(handler); };
  }
  function deliver(name, payload) {
    var event = { event: name, payload: payload };
    (listeners.get(name) || new Set()).forEach(function (handler) {
      try { handler(event); } catch (error) { console.error(error); }
    });
    window.dispatchEvent(new CustomEvent("kelvane-event", { detail: event }));
  }
  Object.defineProperty(window, "__KELVANE__", {
    value: Object.freeze({ invoke: invoke, listen: listen, __deliver: deliver }),
    writable: false,
    configurable: false
  });
})();
)JS";

std::string js_string(std::string_view text) {
  return vintrel::json::dump(Json(std::string(text)));
}

}  // namespace

std::string bridge_script(std::string_view invoke_key, std::string_view app_origin) {
  std::string script(kBridgeTemplate);
  vintrel::text::replace_all(script, "@ORIGIN@", js_string(app_origin));
  vintrel::text::replace_all(script, "@KEY_HEADER@", js_string(kInvokeKeyHeader));
  vintrel::text::replace_all(script, "@PREFIX@", js_string(kIpcPrefix));
  vintrel::text::replace_all(script, "@NOT_SENDABLE@", js_string(kNotSendableText));
  // Last: the key's own text is hex and holds no placeholder.
  vintrel::text::replace_all(script, "@KEY@", js_string(invoke_key));
  return script;
}

std::string event_script(std::string_view name, const vintrel::json::Json& payload) {
  return "window.__KELVANE__ && window.__KELVANE__.__deliver(" + js_string(name) + ", " +
         vintrel::json::dump(payload) + ");";
}

std::optional<std::string> ipc_command(std::string_view url) {
  if (!url.starts_with(kIpcPrefix)) return std::nullopt;
  std::string_view path = url.substr(kIpcPrefix.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) return std::nullopt;
  return vintrel::utf8::decode_lossy(vintrel::text::percent_decode(path));
}

vintrel::Result<ipc::Payload, std::string> ipc_payload(std::optional<std::string_view> content_type,
                                                       std::string body) {
  const std::string type =
      content_type ? vintrel::text::ascii_lower(*content_type) : std::string("application/json");
  if (!type.starts_with("application/json")) return ipc::Payload(ipc::RawBody{std::move(body)});
  if (body.empty()) return ipc::Payload(Json::object());
  auto parsed = vintrel::json::parse_strict(body);
  if (!parsed) return vintrel::Err("invalid JSON body: " + parsed.error().message);
  return ipc::Payload(std::move(parsed).value());
}

IpcAnswer ipc_answer(const ipc::Answer& answer) {
  return IpcAnswer{answer.ok ? kAnswerOk : kAnswerError, vintrel::json::dump(answer.value)};
}

}  // namespace kelvane::platform::gtk
