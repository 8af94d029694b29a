/*
 * Builds the reply to a request the server sends, choosing the result by method name and falling
 * back to an error for the rest. Each branch fills in either "result" or "error" on an envelope
 * that already carries the id. The only state touched is the caller's atomic flag, which follows
 * whether the server has registered pull diagnostics.
 */
#include "engine/capabilities/codeintel/lsp/server_requests.h"

#include <string>

#include "engine/toolkit/json.h"

namespace vintrel::codeintel {
namespace {

using json::Json;

constexpr std::string_view kPullMethod = "textDocument/diagnostic";
constexpr int kMethodNotFound = -32601;

// True when some element of the array is an object whose "method" is the pull
// diagnostics method.
bool names_pull_method(const Json& params_array) {
  if (!params_array.is_array()) return false;
  for (const Json& element : params_array) {
    if (!element.is_object()) continue;
    const auto method = element.find("method");
    if (method != element.end() && method->is_string() &&
        method->get_ref<const std::string&>() == kPullMethod) {
      return true;
    }
  }
  return false;
}

// The member `key` of the request's "params" object, if there is one.
const Json* param(const Json& request, std::string_view key) {
  // The pointer returned refers into `request`, so it is valid only as long as that value lives
  // unchanged.
  const auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return nullptr;
  const auto member = params->find(key);
  return member == params->end() ? nullptr : &*member;
}

}  // namespace

Json reply_to_server_request(const Json& request, std::string_view root_uri,
                             std::atomic<bool>& pull_diagnostics) {
  const auto method_member = request.find("method");
  // A missing or non-string method becomes an empty name, which matches no branch and ends in the
  // error reply.
  const std::string method = method_member != request.end() && method_member->is_string()
                                 ? method_member->get<std::string>()
                                 : std::string();
  // A request without an "id" is answered with a null one.
  Json reply = {{"jsonrpc", "2.0"}, {"id", request.value("id", Json())}};
  if (method == "workspace/applyEdit") {
    reply["result"] = {{"applied", false},
                       {"failureReason", "Vintrel LSP integration is read-only"}};
  } else if (method == "window/showDocument") {
    reply["result"] = {{"success", false}};
  } else if (method == "workspace/configuration") {
    Json nulls = Json::array();
    if (const Json* items = param(request, "items"); items && items->is_array()) {
      // The answer needs one entry per item asked for, in order: three items give [null, null,
      // null], and missing items give an empty array.
      for (std::size_t i = 0; i < items->size(); ++i) nulls.push_back(nullptr);
    }
    reply["result"] = std::move(nulls);
  } else if (method == "client/registerCapability") {
    // Registrations of other methods leave the flag alone but are still acknowledged with null.
    if (const Json* list = param(request, "registrations"); list && names_pull_method(*list)) {
      pull_diagnostics.store(true);
    }
    reply["result"] = nullptr;
  } else if (method == "client/unregisterCapability") {
    // The protocol spells the member "unregisterations"; the corrected spelling is read only
    // when that one is absent.
    const Json* list = param(request, "unregisterations");
    if (list == nullptr) list = param(request, "unregistrations");
    if (list && names_pull_method(*list)) pull_diagnostics.store(false);
    reply["result"] = nullptr;
  } else if (method == "window/showMessageRequest" || method == "window/workDoneProgress/create") {
    reply["result"] = nullptr;
  } else if (method == "workspace/workspaceFolders") {
    // The inner list of key and value pairs becomes one object, so the result is an array with a
    // single folder.
    reply["result"] = Json::array({{{"uri", root_uri}, {"name", "workspace"}}});
  } else {
    reply["error"] = {{"code", kMethodNotFound},
                      {"message", "unsupported server request: " + method}};
  }
  return reply;
}

}  // namespace vintrel::codeintel
