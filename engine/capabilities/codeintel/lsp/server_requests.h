// The client's answers to a language server's own requests. The client is read-only: it never
// applies an edit or shows a document, answers configuration with nulls, and follows only the
// (un)registration of pull diagnostics.
//
//   Json reply = reply_to_server_request(request, root_uri, pull_diagnostics);
//   writer.write_message(reply);
#pragma once

#include <atomic>
#include <string_view>

#include "engine/toolkit/json_fwd.h"

namespace vintrel::codeintel {

// The reply envelope to `request` (its "id" echoed unchanged): the result of a listed method, or
// the error -32601 "unsupported server request: {method}". Registering "textDocument/diagnostic"
// sets `pull_diagnostics`, unregistering it clears it.
[[nodiscard]] json::Json reply_to_server_request(const json::Json& request,
                                                 std::string_view root_uri,
                                                 std::atomic<bool>& pull_diagnostics);

}  // namespace vintrel::codeintel
