#include "app/session_handoff/tail_segments.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <utility>

#include "app/session_handoff/database_sources.h"
#include "app/session_handoff/handoff_inputs.h"
#include "app/session_handoff/json_lines.h"
#include "app/session_handoff/source_text.h"
#include "app/session_handoff/sources.h"
#include "app/session_handoff/titles.h"
#include "engine/toolkit/json.h"

namespace kelvane::session_handoff {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUser = "user";
constexpr std::string_view kAssistant = "assistant";

using Emit = std::function<void(std::string_view role, std::string_view text)>;

bool is_database_source(std::string_view tool) {
  return tool == "kelvane" || tool == "zcode";
}

// The messages one line of a file source holds, each handed to `emit` with its role and raw text.
void line_messages(std::string_view tool, const json::Json& line, const Emit& emit) {
  if (tool == "claude") {
    if (is_claude_role(line, kUser)) {
      emit(kUser, claude_line_text(line));
    } else if (is_claude_role(line, kAssistant)) {
      emit(kAssistant, claude_line_text(line));
    }
  } else if (tool == "ruroz") {
    if (is_ruroz_message(line, kUser)) {
      emit(kUser, ruroz_message_text(line));
    } else if (is_ruroz_message(line, kAssistant)) {
      emit(kAssistant, ruroz_message_text(line));
    }
  } else if (tool == "vintrel") {
    emit(kUser, member_text(line, kUser));
    emit(kAssistant, member_text(line, kAssistant));
  } else if (tool == "kimi-code") {
    if (const std::optional<std::string> prompt = kimi_user_prompt(line)) {
      emit(kUser, *prompt);
    } else if (const std::string* text = kimi_assistant_text(line)) {
      emit(kAssistant, *text);
    }
  }
}

Result<std::vector<json::Box>, std::string> stored_messages(std::string_view tool,
                                                            std::string_view path) {
  if (tool == "kelvane") {
    VINTREL_TRY(DbSourcePath parts, parse_kelvane_source_path(path));
    VINTREL_TRY(KelvaneSessionRecord record,
                read_kelvane_session_record(parts.db_path, parts.session_id));
    return kelvane_body_messages(record);
  }
  VINTREL_TRY(DbSourcePath parts, parse_zcode_source_path(path));
  return zcode_body_messages(parts.db_path, parts.session_id);
}

}  // namespace

Result<TailSegments, std::string> tail_segments(std::string_view tool, std::string_view wire_path,
                                                std::size_t max) {
  const auto id = normalize_source_id(tool);
  if (!id) return Err(unsupported_tool_error(tool));
  TailSegments tail;
  if (is_database_source(*id)) {
    VINTREL_TRY(std::vector<json::Box> messages, stored_messages(*id, wire_path));
    tail.message_count = messages.size();
    const std::size_t first = messages.size() > max ? messages.size() - max : 0;
    for (std::size_t i = first; i < messages.size(); ++i) {
      const std::optional<std::string> role = message_role(*messages[i]);
      if (!role) continue;
      std::string text = clip_preview_text(message_text(*messages[i]));
      if (text.empty()) continue;
      tail.segments.push_back({*role, std::move(text)});
    }
    return tail;
  }
  std::deque<WireMessageSegment> held;
  VINTREL_TRY_VOID(walk_json_lines(fs::path(wire_path), [&](const json::Json& line) {
    line_messages(*id, line, [&](std::string_view role, std::string_view raw) {
      std::string text = clip_preview_text(raw);
      if (text.empty()) return;
      held.push_back({std::string(role), std::move(text)});
      ++tail.message_count;
      while (held.size() > max) held.pop_front();
    });
  }));
  tail.segments.assign(std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
  return tail;
}

Result<std::optional<std::string>, std::string> first_user_prompt(std::string_view tool,
                                                                  std::string_view wire_path) {
  const auto id = normalize_source_id(tool);
  if (!id) return Err(unsupported_tool_error(tool));
  std::optional<std::string> found;
  if (is_database_source(*id)) {
    VINTREL_TRY(std::vector<json::Box> messages, stored_messages(*id, wire_path));
    for (const json::Box& message : messages) {
      if (message_role(*message) != kUser) continue;
      found = prompt_title_candidate(message_text(*message));
      if (found) break;
    }
    return found;
  }
  VINTREL_TRY_VOID(walk_json_lines_while(fs::path(wire_path), [&](const json::Json& line) {
    line_messages(*id, line, [&](std::string_view role, std::string_view text) {
      if (found || role != kUser) return;
      found = prompt_title_candidate(text);
    });
    return !found.has_value();
  }));
  return found;
}

}  // namespace kelvane::session_handoff
