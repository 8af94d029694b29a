#include "app/bot/core/reply.h"

#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::bot {

namespace utf8 = vintrel::utf8;
using vintrel::json::Json;

namespace {

constexpr std::size_t kSummaryChars = 160;
constexpr std::size_t kReplySummaryChars = 200;
constexpr std::string_view kEllipsis = "…";

// The string at `key` of an object payload, none for anything else.
std::optional<std::string> string_at(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string cut_chars(std::string_view text, std::size_t limit) {
  if (utf8::char_count(text) <= limit) return std::string(text);
  return std::string(utf8::take_chars(text, limit)) + std::string(kEllipsis);
}

}  // namespace

ReplyMode mode_of(std::string_view granularity) {
  if (granularity == "summary") return ReplyMode::Summary;
  if (granularity == "full") return ReplyMode::Full;
  return ReplyMode::Standard;
}

std::optional<Ev> relay_event(std::string_view name, const Json& payload) {
  if (name == "agent-text-delta") {
    if (auto text = string_at(payload, "text")) return Ev{ev::Text{std::move(*text)}};
    return std::nullopt;
  }
  if (name == "agent-tool-call-started") {
    if (auto tool = string_at(payload, "name")) return Ev{ev::Tool{std::move(*tool)}};
    return std::nullopt;
  }
  if (name == "agent-turn-complete" || name == "agent-turn-cancelled") return Ev{ev::Done{}};
  if (name == "agent-approval-needed") {
    const std::string tool = string_at(payload, "tool_name").value_or(std::string(kToolFallback));
    std::string arguments;
    if (payload.is_object()) {
      const auto call = payload.find("call");
      if (call != payload.end()) arguments = string_at(*call, "arguments").value_or("");
    }
    return Ev{ev::Approval{string_at(payload, "call_id").value_or(""), summarize(tool, arguments)}};
  }
  if (name == "agent-error") {
    return Ev{ev::Error{string_at(payload, "message").value_or(std::string(kUnknownError))}};
  }
  return std::nullopt;
}

std::string summarize(std::string_view tool, std::string_view arguments) {
  std::string joined;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < arguments.size()) {
    const utf8::Decoded ch = utf8::decode_at(arguments, pos);
    const std::string_view piece = arguments.substr(pos, ch.length);
    pos += ch.length;
    if (ch.valid && utf8::is_white_space(ch.code_point)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    joined += piece;
  }
  joined = cut_chars(joined, kSummaryChars);
  if (joined.empty()) return std::string(tool);
  return std::string(tool) + " " + joined;
}

std::string render(const std::vector<std::string>& tools, std::string_view text, ReplyMode mode) {
  const std::string_view body = utf8::trim(text);
  switch (mode) {
  case ReplyMode::Standard: return std::string(body);
  case ReplyMode::Full: {
    if (tools.empty()) return std::string(body);
    std::string lines;
    for (const std::string& tool : tools) {
      if (!lines.empty()) lines += '\n';
      lines += "🔧 " + tool;
    }
    if (!body.empty()) lines += "\n\n" + std::string(body);
    return lines;
  }
  case ReplyMode::Summary: break;
  }
  return cut_chars(body, kReplySummaryChars);
}

std::string finalize(const std::vector<std::string>& tools, std::string_view text, ReplyMode mode) {
  std::string reply = render(tools, text, mode);
  if (utf8::trim(reply).empty()) return std::string(kNoTextOutput);
  return reply;
}

}  // namespace kelvane::bot
