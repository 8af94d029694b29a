/*
 * Checks the reply built for each kind of request that a language server sends to its client.
 * Every case hands reply_to_server_request one request, the root URI and an atomic flag, then
 * compares both the reply and the flag afterwards. The flag records whether the server has
 * registered for pull diagnostics, so it is a second output beside the returned JSON.
 */
#include "engine/capabilities/codeintel/lsp/server_requests.h"

#include <gtest/gtest.h>

#include "engine/toolkit/json.h"

namespace vintrel::codeintel {
namespace {

TEST(LspServerRequestsTest, EachRequestGetsItsReadOnlyReply) {
  struct Case {
    std::string_view name;
    std::string_view request;
    // The unregistering cases start with true, since a flag that is already false could not show
    // that it was cleared.
    bool pull_before;
    std::string_view reply;
    bool pull_after;
  };
  // The id is echoed as it came, whether a number, "abc" or [1], because the server matches
  // replies by it. Configuration gets one null per requested item: two items give [null,null], and
  // no items give an empty list. Registration scans the whole list, so textDocument/diagnostic in
  // second place still sets the flag. In case 9 the first spelling is present but empty, and that
  // alone hides the second list, so the flag stays true. An unlisted method gets -32601,
  // JSON-RPC's "method not found", with the name left blank if it is not text.
  const Case cases[] = {
      {"an edit is never applied", R"({"id":1,"method":"workspace/applyEdit","params":{}})", false,
       R"({"jsonrpc":"2.0","id":1,"result":{"applied":false,"failureReason":"Vintrel LSP integration is read-only"}})",
       false},
      {"no document is shown", R"({"id":2,"method":"window/showDocument"})", false,
       R"({"jsonrpc":"2.0","id":2,"result":{"success":false}})", false},
      {"configuration of two items",
       R"({"id":3,"method":"workspace/configuration","params":{"items":[{},{}]}})", false,
       R"({"jsonrpc":"2.0","id":3,"result":[null,null]})", false},
      {"configuration without items", R"({"id":4,"method":"workspace/configuration"})", false,
       R"({"jsonrpc":"2.0","id":4,"result":[]})", false},
      {"registering pull diagnostics",
       R"({"id":5,"method":"client/registerCapability","params":{"registrations":[{"id":"a","method":"workspace/didChangeWatchedFiles"},{"id":"b","method":"textDocument/diagnostic"}]}})",
       false, R"({"jsonrpc":"2.0","id":5,"result":null})", true},
      {"registering something else",
       R"({"id":6,"method":"client/registerCapability","params":{"registrations":[{"method":"x"}]}})",
       false, R"({"jsonrpc":"2.0","id":6,"result":null})", false},
      {"unregistering with the protocol's spelling",
       R"({"id":7,"method":"client/unregisterCapability","params":{"unregisterations":[{"method":"textDocument/diagnostic"}]}})",
       true, R"({"jsonrpc":"2.0","id":7,"result":null})", false},
      {"unregistering with the corrected spelling",
       R"({"id":8,"method":"client/unregisterCapability","params":{"unregistrations":[{"method":"textDocument/diagnostic"}]}})",
       true, R"({"jsonrpc":"2.0","id":8,"result":null})", false},
      {"the corrected spelling is read only when the other is absent",
       R"({"id":9,"method":"client/unregisterCapability","params":{"unregisterations":[],"unregistrations":[{"method":"textDocument/diagnostic"}]}})",
       true, R"({"jsonrpc":"2.0","id":9,"result":null})", true},
      {"no choice is made", R"({"id":10,"method":"window/showMessageRequest"})", false,
       R"({"jsonrpc":"2.0","id":10,"result":null})", false},
      {"the workspace folder", R"({"id":11,"method":"workspace/workspaceFolders"})", false,
       R"({"jsonrpc":"2.0","id":11,"result":[{"uri":"file:///root","name":"workspace"}]})", false},
      {"progress", R"({"id":12,"method":"window/workDoneProgress/create"})", false,
       R"({"jsonrpc":"2.0","id":12,"result":null})", false},
      {"an unlisted method with a text id", R"({"id":"abc","method":"x/unknown"})", false,
       R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"unsupported server request: x/unknown"}})",
       false},
      {"a method that is not text", R"({"id":[1],"method":5})", false,
       R"({"jsonrpc":"2.0","id":[1],"error":{"code":-32601,"message":"unsupported server request: "}})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> pull{c.pull_before};
    const json::Json reply =
        reply_to_server_request(json::parse_or_discarded(c.request), "file:///root", pull);
    // Both sides are compared as parsed JSON, so spacing in the table does not matter.
    EXPECT_EQ(reply, json::parse_or_discarded(c.reply));
    EXPECT_EQ(pull.load(), c.pull_after);
  }
}

}  // namespace
}  // namespace vintrel::codeintel
