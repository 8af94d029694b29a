/*
 * Turns MCP calls into HTTP POSTs and their replies into typed results. A call builds its JSON-RPC
 * message, and build_post adds the configured headers, a bearer token when OAuth is set up, and
 * the session id and protocol version kept from earlier replies. The reply body is read under a
 * size cap and a deadline, then parsed as a single object or as an event stream searched for the
 * request's id. What the calls share sits in State, whose changing parts have their own locks.
 * initialize comes first, since it stores the protocol version that later posts carry.
 */
#include "engine/capabilities/mcp/http_client.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "engine/capabilities/http/client_policy.h"
#include "engine/capabilities/http/http_client.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::mcp {

using json::Json;

namespace {

constexpr std::string_view kAccept = "application/json, text/event-stream";
constexpr std::size_t kShownBodyChars = 200;

// Whether a response header value may be sent back: non-empty, visible ASCII or tab.
bool visible_ascii(std::string_view value) {
  if (value.empty()) return false;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

std::string shown_body(std::string_view body) {
  return std::string(utf8::take_chars(body, kShownBodyChars));
}

// Rebuilds the transport's error chain with its last entry as the cause. The loop walks from the
// last but one entry to the first, each becoming the new outermost context, so entries A, B, C
// give the message "A: B: C". With an empty chain the offset is 0, rbegin equals rend and the loop
// does not run.
McpError http_failure(const http::HttpError& error) {
  McpError failure(error.chain.empty() ? std::string("transport error") : error.chain.back().text);
  for (auto link = error.chain.rbegin() + (error.chain.empty() ? 0 : 1); link != error.chain.rend();
       ++link) {
    failure = std::move(failure).context(link->text);
  }
  return failure;
}

// Whether the JSON text of one event is the reply to `id`: an object whose `id` is an integer
// written without fraction or exponent.
std::optional<JsonRpcResponse> matching_reply(const std::string& data, std::uint64_t id) {
  auto parsed = json::parse_strict(data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto found = parsed->find("id");
  if (found == parsed->end() || !found->is_number_integer()) return std::nullopt;
  // A negative value has to be ruled out before the cast, or -1 would turn into
  // 18446744073709551615 and could equal a large id. An id sent as the string "7" or as 7.0 has
  // already failed the integer test.
  if (found->is_number_unsigned()
          ? found->get<std::uint64_t>() != id
          : found->get<std::int64_t>() < 0 ||
                static_cast<std::uint64_t>(found->get<std::int64_t>()) != id) {
    return std::nullopt;
  }
  auto reply = read_response(*parsed);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

}  // namespace

// Gathers data lines until a blank line closes the event, then tries the event as a reply. Example
// for id 7: an event with a notification, which has no id, is dropped and data cleared; the next
// event, with id 7, is returned at once and the rest of the body is not looked at.
Result<JsonRpcResponse, McpError> parse_sse_jsonrpc(std::string_view body, std::uint64_t id) {
  std::string data;
  std::size_t start = 0;
  while (start <= body.size()) {
    const std::size_t newline = body.find('\n', start);
    const bool last = newline == std::string_view::npos;
    if (last && start == body.size()) break;
    std::string_view line = body.substr(start, last ? std::string_view::npos : newline - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    start = last ? body.size() + 1 : newline + 1;
    if (line.empty()) {
      if (!data.empty()) {
        if (auto reply = matching_reply(data, id)) return std::move(*reply);
        data.clear();
      }
      continue;
    }
    if (line.size() < 5 || !line.starts_with("data:")) continue;
    std::string_view rest = line.substr(5);
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    if (!data.empty()) data += '\n';
    data += rest;
  }
  // The stream may end without the blank line that closes an event, so what was gathered so far is
  // tried as well.
  if (!data.empty()) {
    if (auto reply = matching_reply(data, id)) return std::move(*reply);
  }
  return Err(
      McpError("event-stream contained no JSON-RPC response matching id " + std::to_string(id)));
}

Result<std::string, McpError>
read_limited_response_text_with_limit(http::HttpResponse& response, std::string_view server,
                                      std::size_t limit, const Clock& clock, TimePoint deadline,
                                      const CancellationToken& cancel) {
  const std::string name(server);
  std::optional<std::uint64_t> declared;
  if (const auto length = response.headers().get("content-length")) {
    std::uint64_t value = 0;
    bool digits = !length->empty();
    for (const char c : *length) {
      // Stops before value * 10 + 9 could pass the largest 64-bit number. A length that is not
      // plain digits, or is that large, counts as undeclared rather than as an error, and the
      // running count below still holds the body to limit.
      if (c < '0' || c > '9' || value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) declared = value;
  }
  if (declared && *declared > limit) {
    return Err(McpError("MCP server " + name + " response body exceeds limit: declared " +
                        std::to_string(*declared) + " bytes (max " + std::to_string(limit) +
                        " bytes)"));
  }
  std::string bytes;
  if (declared) bytes.reserve(static_cast<std::size_t>(*declared));
  for (;;) {
    http::ChunkRead read = response.read_chunk(clock, deadline, cancel);
    if (auto* chunk = std::get_if<http::ChunkRead::Chunk>(&read.form)) {
      // Tested by subtraction before the sum below is formed, so that sum cannot wrap round and
      // slip under limit. A body of exactly limit bytes is accepted.
      if (chunk->bytes.size() > std::numeric_limits<std::size_t>::max() - bytes.size()) {
        return Err(McpError("MCP server " + name + " response body size overflowed while reading"));
      }
      if (bytes.size() + chunk->bytes.size() > limit) {
        return Err(McpError("MCP server " + name +
                            " response body exceeds limit: received more than " +
                            std::to_string(limit) + " bytes"));
      }
      bytes += chunk->bytes;
      continue;
    }
    if (std::holds_alternative<http::ChunkRead::End>(read.form)) break;
    McpError cause = std::holds_alternative<http::ChunkRead::TimedOut>(read.form)
                         ? McpError("the body did not end in time", McpError::Kind::TimedOut)
                     : std::holds_alternative<http::ChunkRead::Cancelled>(read.form)
                         ? McpError("cancelled")
                         : http_failure(std::get<http::ChunkRead::ReadError>(read.form).error);
    return Err(std::move(cause).context("Failed to read MCP HTTP body from " + name));
  }
  // Decoded once the body is whole: a UTF-8 character may be split across two chunks, and decoding
  // chunk by chunk would damage it.
  return utf8::decode_lossy(bytes);
}

// What the client's calls share. status, session_id and protocol_version change after
// construction, and each is reached under its own mutex; no code here holds two of them at once.
// name, url, oauth, headers, timeout_ms and client are set by the constructor and then only read,
// so they are used without a lock.
struct HttpClient::State {
  std::string name;
  std::string url;
  std::optional<McpOAuthConfig> oauth;
  McpTokenStore token_store;
  mutable std::mutex status_mutex;
  ServerStatus status;
  http::SharedHttpClient client;
  std::mutex session_mutex;
  std::optional<std::string> session_id;
  std::mutex version_mutex;
  std::optional<std::string> protocol_version;
  std::map<std::string, std::string> headers;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  std::atomic<std::uint64_t> next_id{1};
  const Clock* clock = nullptr;
  CancellationToken aborted;  // ends every exchange of the client, the one on the wire included

  State(std::string name_in, HttpTransport config, McpTokenStore tokens, const Clock& clock_in)
      : name(std::move(name_in)), url(std::move(config.url)), oauth(std::move(config.oauth)),
        token_store(std::move(tokens)), headers(std::move(config.headers)),
        timeout_ms(config.timeout_ms.value_or(kDefaultTimeoutMs)), clock(&clock_in) {
    auto built = http::apply_http_client_policy(http::HttpClientBuilder{}).build();
    if (!built) built = http::HttpClientBuilder{}.build();
    // If neither build succeeds, client stays null: send_request then reports an error, while
    // send_initialized and the destructor return without sending.
    if (built) client = std::move(*built);
  }

  void set_status(ServerStatus::State state) {
    std::lock_guard lock(status_mutex);
    status = ServerStatus{state, {}};
  }

  [[nodiscard]] bool has_header(std::string_view wanted) const {
    for (const auto& [key, value] : headers) {
      if (text::ascii_iequals(key, wanted)) return true;
    }
    return false;
  }

  // Reads the token store anew for each post, so a token saved by a later login is picked up
  // without a new client. Without OAuth settings or a saved token the result is empty and the post
  // carries no bearer token. A token that is due and cannot be refreshed is an error, and the post
  // is not sent.
  [[nodiscard]] Result<std::optional<std::string>, McpError> load_oauth_token() const {
    if (!oauth) return std::optional<std::string>{};
    VINTREL_TRY(std::optional<McpOAuthToken> token, token_store.load_token(name));
    if (!token) return std::optional<std::string>{};
    if (token_needs_refresh(*token, unix_seconds(*clock))) {
      auto fresh = refresh_mcp_oauth_token(name, *token, token_store, *clock, aborted);
      if (!fresh) {
        return Err(std::move(fresh).error().context("MCP server " + name +
                                                    " OAuth token is expired; run `vintrel mcp "
                                                    "login " +
                                                    name + "`"));
      }
      return std::optional<std::string>(std::move(fresh->access_token));
    }
    return std::optional<std::string>(std::move(token->access_token));
  }

  // The headers every post carries (steps shared by requests and the initialized notification).
  [[nodiscard]] Result<http::HttpRequest, McpError> build_post(std::string body) {
    http::HttpRequest request = http::HttpRequest::post(url, std::move(body));
    request.header("content-type", "application/json");
    if (!has_header("accept")) request.header("Accept", std::string(kAccept));
    for (const auto& [key, value] : headers) request.header(key, value);
    if (!has_header("authorization")) {
      VINTREL_TRY(std::optional<std::string> token, load_oauth_token());
      if (token) request.bearer_auth(*token);
    }
    add_session_headers(request, copy_protocol_version());
    return request;
  }

  [[nodiscard]] std::optional<std::string> copy_protocol_version() {
    std::lock_guard lock(version_mutex);
    return protocol_version;
  }

  void add_session_headers(http::HttpRequest& request, const std::optional<std::string>& version) {
    if (!has_header("mcp-session-id")) {
      std::lock_guard lock(session_mutex);
      if (session_id) request.header("Mcp-Session-Id", *session_id);
    }
    if (!has_header("MCP-Protocol-Version") && version && !version->empty()) {
      request.header("MCP-Protocol-Version", *version);
    }
  }

  void keep_session_id(const http::HttpResponse& response) {
    const auto value = response.headers().get("mcp-session-id");
    if (!value || !visible_ascii(*value)) return;
    std::lock_guard lock(session_mutex);
    session_id = std::string(*value);
  }

  // Of the three outcomes the timeout alone carries Kind::TimedOut; a transport failure and a
  // cancellation keep Kind::Other, since http_failure sets no kind.
  [[nodiscard]] McpError send_failure(const http::SendError& failure) const {
    if (std::holds_alternative<http::SendError::HeadersTimedOut>(failure.form)) {
      return McpError("HTTP request to MCP server " + name + " timed out after " +
                          std::to_string(timeout_ms) + "ms",
                      McpError::Kind::TimedOut);
    }
    McpError cause = std::holds_alternative<http::SendError::Transport>(failure.form)
                         ? http_failure(std::get<http::SendError::Transport>(failure.form).error)
                         : McpError("cancelled");
    return std::move(cause).context("HTTP request to MCP server " + name + " failed");
  }

  Result<Json, McpError> send_request(std::string_view method, std::optional<Json> params) {
    // Atomic, so requests running at the same time get different ids. A number is used up even if
    // its request fails before it is sent, so ids may have gaps.
    const std::uint64_t id = next_id.fetch_add(1);
    Json message = Json::object();
    message["id"] = id;
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    if (params) message["params"] = std::move(*params);
    VINTREL_TRY(http::HttpRequest request,
                build_post(json::dump(json::with_sorted_keys(std::move(message)))));
    if (!client) return Err(McpError("HTTP request to MCP server " + name + " failed"));

    const auto limit = std::chrono::milliseconds(timeout_ms);
    // One time limit covers headers and body: with timeout_ms at 30000 and headers after 20
    // seconds, the body has 10 seconds left. It starts after build_post, so a token refresh done
    // there does not count against it.
    const TimePoint deadline = clock->now() + limit;
    auto response = client->send(std::move(request), limit, *clock, aborted);
    if (!response) return Err(send_failure(response.error()));
    // Done before the status is examined, because the branches below return early and a session id
    // on a failed reply would be lost.
    keep_session_id(*response);

    const std::uint16_t code = response->status();
    if (code >= 200 && code <= 299) {
      std::string content_type;
      if (const auto type = response->headers().get("content-type"); type && visible_ascii(*type)) {
        content_type = text::ascii_lower(*type);
      }
      VINTREL_TRY(std::string body,
                  read_limited_response_text_with_limit(*response, name, kMaxResponseBodyBytes,
                                                        *clock, deadline, aborted));
      JsonRpcResponse reply;
      // Searched rather than compared, since the type may carry parameters such as a charset. A
      // missing or unprintable content type leaves the string empty, and the body is read as a
      // single JSON object. The stream parser needs the id because a stream may hold other
      // messages besides the reply.
      if (content_type.find("text/event-stream") != std::string::npos) {
        auto parsed = parse_sse_jsonrpc(body, id);
        if (!parsed) {
          return Err(
              std::move(parsed).error().context("Failed to parse MCP SSE response from " + name +
                                                " (first 200 bytes: " + shown_body(body) + ")"));
        }
        reply = std::move(*parsed);
      } else {
        auto parsed = read_response_text(body);
        if (!parsed) {
          return Err(std::move(parsed).error().context(
              "Failed to parse MCP HTTP response from " + name + " (content-type=" + content_type +
              ", first 200 bytes: " + shown_body(body) + ")"));
        }
        reply = std::move(*parsed);
      }
      if (reply.error) {
        return Err(McpError("MCP error " + reply.error->message + " (code " +
                            std::to_string(reply.error->code) + "): "));
      }
      if (!reply.result) return Err(McpError("MCP response missing result"));
      return std::move(**reply.result);
    }
    // The advice to log in needs no body, so none is read. Without OAuth settings the reply falls
    // through to the general error, which quotes the body.
    if ((code == 401 || code == 403) && oauth) {
      return Err(McpError("MCP server " + name + " requires OAuth; run `vintrel mcp login " + name +
                          "` or `/mcp login " + name + "`"));
    }
    VINTREL_TRY(std::string body,
                read_limited_response_text_with_limit(*response, name, kMaxResponseBodyBytes,
                                                      *clock, deadline, aborted));
    return Err(
        McpError("MCP server " + name + " returned HTTP " + http_status_text(code) + ": " + body));
  }

  // Sent without an id because JSON-RPC notifications get no reply. A token error, a null client
  // and a failed send all end here silently; of an HTTP response just the session id is used.
  void send_initialized() {
    auto request = build_post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    if (!request || !client) return;
    auto response =
        client->send(std::move(*request), std::chrono::milliseconds(timeout_ms), *clock, aborted);
    if (response) keep_session_id(*response);
  }
};

HttpClient::HttpClient(std::string name, HttpTransport config, McpTokenStore tokens,
                       const Clock& clock)
    : state_(
          std::make_shared<State>(std::move(name), std::move(config), std::move(tokens), clock)) {}

// Locks are tried, not waited for: if the session lock is taken no DELETE is sent, and if the
// version lock is taken it goes without the kept version. The thread owns copies of the client
// handle, request and limit and does not touch state_, so it can run on after this object is gone.
HttpClient::~HttpClient() {
  std::optional<std::string> session;
  {
    std::unique_lock lock(state_->session_mutex, std::try_to_lock);
    if (lock.owns_lock()) session = state_->session_id;
  }
  if (!session || !state_->client) return;
  std::optional<std::string> version;
  {
    std::unique_lock lock(state_->version_mutex, std::try_to_lock);
    if (lock.owns_lock()) version = state_->protocol_version;
  }
  http::HttpRequest request = http::HttpRequest::del(state_->url);
  for (const auto& [key, value] : state_->headers) request.header(key, value);
  if (!state_->has_header("mcp-session-id")) request.header("Mcp-Session-Id", *session);
  if (!state_->has_header("MCP-Protocol-Version") && version && !version->empty()) {
    request.header("MCP-Protocol-Version", *version);
  }
  // The client's clock may be gone by the time the reply comes: the DELETE waits by real time.
  std::thread([client = state_->client, request = std::move(request),
               limit = std::chrono::milliseconds(state_->timeout_ms)]() mutable {
    // Uses a token that never fires instead of aborted, so a client that was aborted first still
    // asks the server to end its session.
    auto response =
        client->send(std::move(request), limit, Clock::real(), CancellationToken::never());
    (void)response;
  }).detach();
}

// The same token is passed to sends, body reads and the OAuth refresh, so an abort reaches each of
// them. Nothing here resets it: after an abort a new HttpClient is needed.
void HttpClient::abort() {
  state_->aborted.cancel();
}

// The version is stored before send_initialized, so that post already carries it, and Connected is
// set last, so another thread does not see it before the handshake is done.
Result<InitializeResult, McpError> HttpClient::initialize() {
  state_->set_status(ServerStatus::State::Connecting);
  VINTREL_TRY(Json result, state_->send_request("initialize", initialize_params()));
  auto init = read_initialize_result(result);
  if (!init) return Err(std::move(init).error().context("Failed to parse initialize result"));
  if (!init->protocol_version.empty()) {
    // Held for this block alone: send_initialized takes version_mutex again through build_post,
    // and one thread must not lock a std::mutex twice.
    std::lock_guard lock(state_->version_mutex);
    state_->protocol_version = init->protocol_version;
  }
  state_->send_initialized();
  state_->set_status(ServerStatus::State::Connected);
  return std::move(*init);
}

Result<std::vector<McpToolDefinition>, McpError> HttpClient::list_tools() {
  VINTREL_TRY(Json result, state_->send_request("tools/list", std::nullopt));
  auto list = read_list_tools_result(result);
  if (!list) return Err(std::move(list).error().context("Failed to parse tools/list result"));
  return std::move(list->tools);
}

Result<CallToolResult, McpError> HttpClient::call_tool(std::string_view tool,
                                                       const Json& arguments) {
  Json params = Json::object();
  params["arguments"] = arguments;
  params["name"] = tool;
  VINTREL_TRY(Json result, state_->send_request("tools/call", std::move(params)));
  auto call = read_call_tool_result(result);
  if (!call) return Err(std::move(call).error().context("Failed to parse tools/call result"));
  return std::move(*call);
}

const std::string& HttpClient::server_name() const {
  return state_->name;
}

ServerStatus HttpClient::status() const {
  std::unique_lock lock(state_->status_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return ServerStatus{};
  return state_->status;
}

}  // namespace vintrel::mcp
