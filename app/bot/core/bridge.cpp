#include "app/bot/core/bridge.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <initializer_list>

#include "app/bot/config/bot_record.h"
#include "app/bot/config/bot_store.h"
#include "app/bot/core/runtime.h"
#include "app/frontend_events/event_names.h"
#include "app/general_workspace/general_workspace.h"
#include "app/kernel_host/events/event_emitter.h"
#include "app/sessions/session_service.h"
#include "app/sessions/settings.h"
#include "app/sorbel/slots.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::bot {

namespace utf8 = vintrel::utf8;

namespace {

constexpr std::size_t kShownSessions = 20;
constexpr std::size_t kSessionNameChars = 24;
constexpr std::size_t kRememberedStrangers = 4096;

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  return vintrel::text::fill_text(pattern, values);
}

std::string trimmed(std::string_view text) {
  return std::string(utf8::trim(text));
}

std::string shown_name(std::string_view name) {
  const std::string_view t = utf8::trim(name);
  return t.empty() ? std::string("（未命名）") : std::string(t);
}

// The argument of "word " + argument in `text`, none when `text` is not that form.
std::optional<std::string> argument_of(std::string_view text, std::string_view word) {
  if (text.size() <= word.size() + 1 || !text.starts_with(word) || text[word.size()] != ' ') {
    return std::nullopt;
  }
  return trimmed(text.substr(word.size() + 1));
}

bool is_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

std::optional<std::string> argument_of_any(std::string_view text,
                                           std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (auto argument = argument_of(text, word)) return argument;
  }
  return std::nullopt;
}

// The workspace path is one of the runtime's, or lies under one (compared by components).
bool workspace_allowed(std::string_view workspace, const BotRuntime& runtime) {
  namespace fs = std::filesystem;
  const fs::path path = fs::path(std::string(workspace)).lexically_normal();
  for (const auto& [folder, label] : runtime.workspaces) {
    if (workspace == folder) return true;
    const fs::path base = fs::path(folder).lexically_normal();
    auto b = base.begin();
    auto p = path.begin();
    for (; b != base.end() && p != path.end(); ++b, ++p) {
      if (b->empty() && std::next(b) == base.end()) break;  // trailing separator
      if (*b != *p) break;
    }
    if (b == base.end() || (b->empty() && std::next(b) == base.end())) return true;
  }
  return false;
}

// How a switch command's argument resolved against a list.
struct Pick {
  enum class Kind { Chosen, OutOfRange, SeveralExact, SeveralPartial, None };
  Kind kind = Kind::None;
  std::size_t index = 0;
};

// The first rule that applies: the argument as a position from 1; the first of `keys` equal to it
// (workspace paths); the one name equal to it; the one name that contains it.
Pick pick(std::string_view argument, const std::vector<std::string_view>& names,
          const std::vector<std::string_view>& keys = {}) {
  if (auto position = parse_position(argument)) {
    if (*position == 0 || *position > names.size()) return {Pick::Kind::OutOfRange};
    return {Pick::Kind::Chosen, static_cast<std::size_t>(*position - 1)};
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == argument) return {Pick::Kind::Chosen, i};
  }
  std::vector<std::size_t> exact;
  std::vector<std::size_t> partial;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == argument) exact.push_back(i);
    if (names[i].find(argument) != std::string_view::npos) partial.push_back(i);
  }
  if (exact.size() > 1) return {Pick::Kind::SeveralExact};
  if (exact.size() == 1) return {Pick::Kind::Chosen, exact[0]};
  if (partial.size() > 1) return {Pick::Kind::SeveralPartial};
  if (partial.size() == 1) return {Pick::Kind::Chosen, partial[0]};
  return {Pick::Kind::None};
}

}  // namespace

std::optional<std::uint64_t> parse_position(std::string_view argument) {
  std::string_view digits = argument;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string source_label(std::string_view provider) {
  const sorbel::SentinelSlot slot = sorbel::slot_from_sentinel(provider);
  if (slot.kind == sorbel::SentinelSlot::Kind::Slot) {
    if (slot.text == "free") return "免费档";
    if (slot.text == "team") return "团队账户";
    return "订阅档";
  }
  return fill("自定义：{}", {provider});
}

std::function<void(std::string_view, std::string_view)>
session_updated_to(std::shared_ptr<events::EventEmitter> windows) {
  return [windows = std::move(windows)](std::string_view session_id, std::string_view folder) {
    (void)windows->emit_to_all(
        frontend_events::kWechatSessionUpdated,
        vintrel::json::Json{{"session_id", session_id}, {"working_dir", folder}});
  };
}

Bridge::Bridge(Channel channel, std::string bot_id, BotRuntime runtime, BridgeServices services)
    : channel_(channel), bot_id_(std::move(bot_id)), runtime_(std::move(runtime)),
      services_(std::move(services)) {
  if (!services_.clock) services_.clock = std::make_shared<const vintrel::RealClock>();
}

SessionEntry& Bridge::entry(std::string_view chat) {
  auto it = sessions_.find(chat);
  if (it == sessions_.end()) it = sessions_.emplace(std::string(chat), SessionEntry{}).first;
  return it->second;
}

const SessionEntry* Bridge::find(std::string_view chat) const {
  const auto it = sessions_.find(chat);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::string Bridge::working_dir_of(std::string_view chat) const {
  const SessionEntry* e = find(chat);
  if (e != nullptr && e->workspace) return *e->workspace;
  return runtime_.default_dir;
}

std::string Bridge::name_for_dir(std::string_view folder) const {
  return bot::name_for_dir(folder, runtime_.workspaces);
}

void Bridge::notify(std::string_view session_id, std::string_view folder) const {
  if (services_.session_updated) services_.session_updated(session_id, folder);
}

void Bridge::notify_current(std::string_view chat) {
  const SessionEntry* e = find(chat);
  if (e != nullptr && e->session_id) notify(*e->session_id, working_dir_of(chat));
}

// --- The message ---

std::string Bridge::on_message(std::string_view chat, std::string_view sender,
                               std::string_view text, std::string_view /*reply_context*/,
                               const std::function<void(std::string_view)>& on_progress) {
  if (retired_.is_cancelled()) return {};
  if (auto refusal = admit(sender, text)) return *refusal;
  std::optional<std::string> notice = std::exchange(entry(chat).notice, std::nullopt);
  std::string reply = handle_text(chat, sender, text, on_progress);
  if (!notice) return reply;
  return reply.empty() ? *notice : *notice + "\n\n" + reply;
}

std::optional<std::string> Bridge::admit(std::string_view sender, std::string_view text) {
  std::optional<BotRecord> record = store::get(channel_, bot_id_);
  if (record && sender_allowed(*record, sender)) return std::nullopt;
  if (record && claim_owner(*record, text, sender)) {
    if (store::upsert(channel_, *record)) return std::string(kOwnerBound);
  }
  // One refusal per stranger; later messages go unanswered. Past `kRememberedStrangers` the
  // bridge stops answering strangers at all, so that a flood of made-up senders neither grows
  // its memory nor makes the bot send a message for each of them.
  if (refused_.contains(sender) || refused_.size() >= kRememberedStrangers) return std::string();
  refused_.insert(std::string(sender));
  return std::string(kNotAllowed);
}

std::string Bridge::handle_text(std::string_view chat, std::string_view sender,
                                std::string_view raw,
                                const std::function<void(std::string_view)>& on_progress) {
  const std::string_view text = utf8::trim(raw);
  SessionEntry& e = entry(chat);
  if (!e.greeted) {
    e.greeted = true;
    return fill("{} Bot 已激活。发送 /帮助 查看命令，或直接描述你要做的事。",
                {runtime_.channel_label}) +
           "\n\n" + help_text();
  }
  if (auto reply = command(chat, text)) return *reply;
  if (e.pending_approval) return answer_approval(chat, sender, text, on_progress);
  return run_turn(chat, sender, text, on_progress);
}

std::optional<std::string> Bridge::command(std::string_view chat, std::string_view text) {
  if (is_any(text, {"/帮助", "/help"})) return help_text();
  if (is_any(text, {"/状态", "/status"})) return status_text(chat);
  if (is_any(text, {"/新建", "/clear"})) {
    SessionEntry& e = entry(chat);
    e.agent.reset();
    e.session_id.reset();
    e.pending_approval.reset();
    e.approver.reset();
    return std::string(kNewSessionStarted);
  }
  if (is_any(text, {"/会话", "/sessions"})) return list_sessions(chat);
  if (auto argument = argument_of_any(text, {"/会话", "/session"})) {
    return switch_session(chat, *argument);
  }
  if (is_any(text, {"/模型", "/model", "/models"})) return list_models(chat);
  if (auto argument = argument_of_any(text, {"/模型", "/model"})) {
    return switch_model(chat, *argument);
  }
  if (is_any(text, {"/项目", "/ws"})) return list_workspaces();
  if (auto argument = argument_of_any(text, {"/项目", "/cd"})) return change_dir(chat, *argument);
  if (text == "/pwd") return current_workspace_line(chat);
  return std::nullopt;
}

std::string Bridge::answer_approval(std::string_view chat, std::string_view sender,
                                    std::string_view text,
                                    const std::function<void(std::string_view)>& on_progress) {
  SessionEntry& e = entry(chat);
  // Only the sender of the turn decides, and only with the words the prompt names.
  if (e.approver && *e.approver != sender) return std::string(kApprovalNotYours);
  const bool allow = text == "y" || text == "Y";
  if (!allow && text != "n" && text != "N") return std::string(kApprovalWords);
  const std::string call_id = *std::exchange(e.pending_approval, std::nullopt);
  e.approver.reset();
  if (!e.agent) return "会话已失效，请重新发消息";
  if (!services_.agents->respond_approval(*e.agent, call_id, allow ? "allow" : "deny")) {
    return "审批关联失败（该请求可能已过期）";
  }
  std::string reply = await_reply(chat, sender, on_progress);
  notify_current(chat);
  return reply;
}

std::string Bridge::run_turn(std::string_view chat, std::string_view sender, std::string_view text,
                             const std::function<void(std::string_view)>& on_progress) {
  std::string folder = working_dir_of(chat);
  if (utf8::trim(folder).empty()) return "这个 bot 还没有可用工作区。\n" + list_workspaces();
  SessionEntry& e = entry(chat);
  if (!e.session_id) {
    auto created = create_session(folder, text);
    if (!created) return fill("新建会话失败：{}", {created.error()});
    notify(created->first, created->second);
    e.session_id = created->first;
    e.workspace = created->second;
    folder = created->second;
  }
  const std::string session_id = *e.session_id;
  if (services_.agents->desktop_busy(session_id, e.agent.get())) return std::string(kDesktopBusy);
  auto sent = services_.agents->send(
      e.agent,
      {.session_id = session_id, .folder = folder, .mode = mode_of(runtime_.reply_granularity)},
      std::string(text));
  if (!sent) {
    if (sent.error().busy) return std::string(kDesktopBusy);
    if (sent.error().own_turn) return std::string(kOwnTurnRunning);
    return fill("启动会话失败：{}", {sent.error().message});
  }
  std::string reply = await_reply(chat, sender, on_progress);
  notify(session_id, folder);
  return reply;
}

std::string Bridge::await_reply(std::string_view chat, std::string_view sender,
                                const std::function<void(std::string_view)>& on_progress) {
  SessionEntry& e = entry(chat);
  std::string buffer;
  std::vector<std::string> tools;
  while (true) {
    // A deleted bot's turn ends here, whatever its agent still sends: dropping the agent stops
    // the turn, which would otherwise run its tools to the end for a bot that no longer exists.
    if (retired_.is_cancelled()) {
      e.agent.reset();
      e.pending_approval.reset();
      e.approver.reset();
      return {};
    }
    auto next = e.agent->events().receive_for(*services_.clock, kReplySilence, retired_);
    if (!next) {
      if (next.error() == vintrel::RecvError::Cancelled) continue;
      if (next.error() == vintrel::RecvError::TimedOut) return "（处理超时，请重试）";
      return finalize(tools, buffer, e.agent->mode);
    }
    Ev event = std::move(*next);
    if (auto* piece = std::get_if<ev::Text>(&event)) {
      buffer += piece->text;
      if (on_progress) on_progress(utf8::trim(buffer));
    } else if (auto* tool = std::get_if<ev::Tool>(&event)) {
      if (e.agent->mode == ReplyMode::Full) tools.push_back(std::move(tool->name));
    } else if (std::holds_alternative<ev::Done>(event)) {
      return finalize(tools, buffer, e.agent->mode);
    } else if (auto* approval = std::get_if<ev::Approval>(&event)) {
      std::string reply = render(tools, buffer, e.agent->mode);
      if (!reply.empty()) reply += "\n\n";
      reply += fill("⚠️ 需要授权：{}\n回复 y 允许 / n 拒绝", {approval->summary});
      e.pending_approval = std::move(approval->call_id);
      e.approver = std::string(sender);
      return reply;
    } else if (auto* error = std::get_if<ev::Error>(&event)) {
      return fill("出错了：{}", {error->message});
    }
  }
}

vintrel::Result<std::pair<std::string, std::string>, std::string>
Bridge::create_session(std::string_view folder, std::string_view text) const {
  auto [model, provider] = services_.default_choice
                               ? services_.default_choice()
                               : std::pair<std::string, std::optional<std::string>>{
                                     std::string(kDefaultModel), std::nullopt};
  const auto& store = *services_.sessions;
  session_store::SessionMeta meta;
  if (!general_workspace::is_within_general_workspace(folder)) {
    std::error_code ignored;
    std::filesystem::create_directories(std::string(folder), ignored);
    auto created =
        store.create(folder, model, session_settings::PermissionMode::AcceptEdits, std::nullopt);
    if (!created) return vintrel::Err(created.error().display());
    meta = std::move(*created);
  } else {
    auto created =
        store.create_general(text, session_settings::PermissionMode::AcceptEdits, std::nullopt);
    if (!created) return vintrel::Err(created.error().display());
    meta = std::move(*created);
  }
  const std::string_view first_line = text.substr(0, text.find('\n'));
  std::string name(utf8::take_chars(utf8::trim(first_line), kSessionNameChars));
  if (name.empty()) name = "新会话";
  (void)store.rename(meta.working_dir, meta.id, name);
  // A general session is created without a model, so the chosen one is stored with the provider.
  (void)store.update_settings(meta.id, {.model = model, .provider = provider});
  return std::pair{meta.id, meta.working_dir};
}

// --- Runtime ---

void Bridge::apply_runtime(BotRuntime runtime) {
  const bool granularity_changed = runtime.reply_granularity != runtime_.reply_granularity;
  for (auto& [chat, e] : sessions_) {
    if (!e.workspace || utf8::trim(*e.workspace).empty()) continue;
    if (workspace_allowed(trimmed(*e.workspace), runtime)) continue;
    e.agent.reset();
    e.session_id.reset();
    e.pending_approval.reset();
    e.approver.reset();
    e.workspace.reset();
    e.notice = std::string(kWorkspaceRevoked);
  }
  if (granularity_changed) {
    for (auto& [chat, e] : sessions_) {
      if (e.agent) e.agent->mode = mode_of(runtime.reply_granularity);
    }
  }
  runtime_ = std::move(runtime);
}

// --- Commands ---

std::string Bridge::help_text() {
  return "Kelvane 机器人命令：\n"
         "/帮助 — 查看这份说明\n"
         "/状态 — 当前工作区、当前会话与回复颗粒度\n"
         "/新建 — 开始新会话（新任务）\n"
         "/会话 — 列出 / 切换会话（/会话 <序号或名称>，恢复历史续接）\n"
         "/模型 — 列出 / 切换当前会话模型（/模型 <序号或名称>）\n"
         "/项目 — 列出 / 切换工作区（/项目 <序号或名称>）\n"
         "/pwd — 当前工作区\n"
         "需要授权时：回 y 允许 / n 拒绝";
}

std::string Bridge::current_workspace_line(std::string_view chat) const {
  const std::string folder = working_dir_of(chat);
  if (folder.empty()) return "当前工作区：（未设置，发 /项目 选一个）";
  return fill("当前工作区：{}\n{}", {name_for_dir(folder), folder});
}

std::string Bridge::status_text(std::string_view chat) const {
  const SessionEntry* e = find(chat);
  std::string session_line = "当前会话：（未开始，发消息即新建）";
  if (e != nullptr && e->session_id) {
    auto meta = services_.sessions->load(working_dir_of(chat), *e->session_id);
    session_line = fill("当前会话：{}", {shown_name(meta ? meta->name : "")});
  }
  const std::string_view granularity =
      runtime_.reply_granularity == "full" ? "完整回复" : "标准回复";
  const std::string_view state = e != nullptr && e->pending_approval ? "等待审批" : "空闲";
  return fill("{}\n{}\n回复颗粒度：{}\n状态：{}",
              {current_workspace_line(chat), session_line, granularity, state});
}

std::string Bridge::list_workspaces() const {
  if (runtime_.workspaces.empty()) {
    return runtime_.all_workspaces ? "当前没有已配置的工作区（先在 Kelvane 里打开一个项目）。"
                                   : "尚未在设置里为该 bot 指定工作区。";
  }
  std::string lines;
  for (std::size_t i = 0; i < runtime_.workspaces.size(); ++i) {
    if (!lines.empty()) lines += '\n';
    lines += fill("{}. {}\n   {}", {std::to_string(i + 1), runtime_.workspaces[i].second,
                                    runtime_.workspaces[i].first});
  }
  return "可用工作区（回复 /项目 <序号或名称> 切换）：\n" + lines;
}

std::string Bridge::change_dir(std::string_view chat, std::string_view argument) {
  const std::string list = list_workspaces();
  if (argument.empty()) return "用法：/项目 <序号或名称>。\n" + list;
  const auto& all = runtime_.workspaces;
  if (all.empty()) return "该 bot 暂无可用工作区。\n" + list;
  std::vector<std::string_view> paths;
  std::vector<std::string_view> labels;
  for (const auto& [path, label] : all) {
    paths.push_back(path);
    labels.push_back(label);
  }
  const Pick picked = pick(argument, labels, paths);
  switch (picked.kind) {
  case Pick::Kind::Chosen: break;
  case Pick::Kind::OutOfRange:
    return fill("序号超出范围（1-{}）。\n{}", {std::to_string(all.size()), list});
  case Pick::Kind::SeveralExact:
    return fill("有多个名为「{}」的工作区，请改用序号。\n{}", {argument, list});
  case Pick::Kind::SeveralPartial:
    return fill("「{}」匹配到多个工作区，请更精确或用序号。\n{}", {argument, list});
  case Pick::Kind::None: return fill("未找到工作区「{}」。\n{}", {argument, list});
  }
  const std::string path = all[picked.index].first;
  SessionEntry& e = entry(chat);
  e.workspace = path;
  e.agent.reset();
  e.session_id.reset();
  e.pending_approval.reset();
  e.approver.reset();
  return fill("已切换工作区：{}\n{}\n（下一条消息起新建会话）", {name_for_dir(path), path});
}

std::vector<SessionListing> Bridge::sessions_of(std::string_view chat) const {
  const std::string folder = working_dir_of(chat);
  auto listed = general_workspace::is_within_general_workspace(folder)
                    ? services_.sessions->list_by_kind(session_settings::SessionKind::General)
                    : services_.sessions->list_by_working_dir(folder);
  std::vector<SessionListing> out;
  if (!listed) return out;
  for (const auto& meta : *listed) {
    out.push_back({meta.id, meta.name, meta.working_dir, meta.updated_at});
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionListing& a, const SessionListing& b) {
    return a.updated_at > b.updated_at;
  });
  return out;
}

std::string Bridge::list_sessions(std::string_view chat) const {
  if (utf8::trim(working_dir_of(chat)).empty()) return "请先选工作区。\n" + list_workspaces();
  const std::vector<SessionListing> all = sessions_of(chat);
  if (all.empty()) return "当前工作区还没有会话，直接发消息即可开始第一段。";
  const SessionEntry* e = find(chat);
  const std::optional<std::string> current = e != nullptr ? e->session_id : std::nullopt;
  std::string lines;
  for (std::size_t i = 0; i < all.size() && i < kShownSessions; ++i) {
    if (!lines.empty()) lines += '\n';
    const std::string_view mark = current == all[i].id ? "▶ " : "";
    lines += fill("{}{}. {}", {mark, std::to_string(i + 1), shown_name(all[i].name)});
  }
  const std::string_view suffix = current ? "" : "\n（当前未选中任何会话，发消息后会自动新建会话）";
  return "当前工作区会话（回复 /会话 <序号或名称> 切换）：\n" + lines + std::string(suffix);
}

std::string Bridge::switch_session(std::string_view chat, std::string_view argument) {
  const std::vector<SessionListing> all = sessions_of(chat);
  if (all.empty()) return "当前工作区还没有会话，直接发消息即可开始。";
  const auto list = [&] {
    return list_sessions(chat);
  };
  std::vector<std::string_view> names;
  for (const SessionListing& session : all) names.push_back(utf8::trim(session.name));
  const Pick found = pick(argument, names);
  switch (found.kind) {
  case Pick::Kind::Chosen: break;
  case Pick::Kind::SeveralExact:
  case Pick::Kind::SeveralPartial:
    return fill("「{}」匹配到多个会话，请用序号。\n{}", {argument, list()});
  case Pick::Kind::OutOfRange:
  case Pick::Kind::None: return fill("未找到会话「{}」。\n{}", {argument, list()});
  }
  const SessionListing& picked = all[found.index];
  SessionEntry& e = entry(chat);
  e.session_id = picked.id;
  e.workspace = picked.working_dir;
  e.agent.reset();
  e.pending_approval.reset();
  e.approver.reset();
  return fill("已切换会话：{}（下一条消息起继续，历史已恢复）", {shown_name(picked.name)});
}

std::vector<ModelChoice> Bridge::model_choices() const {
  return services_.models ? services_.models() : std::vector<ModelChoice>{};
}

std::string Bridge::list_models(std::string_view chat) const {
  const std::vector<ModelChoice> choices = model_choices();
  if (choices.empty()) return "尚未启用任何模型，请先在 Kelvane「模型服务」里配置。";
  const SessionEntry* e = find(chat);
  std::optional<std::string> current;
  if (e != nullptr && e->session_id) {
    auto meta = services_.sessions->load(working_dir_of(chat), *e->session_id);
    if (meta) current = meta->model;
  }
  std::string lines;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (!lines.empty()) lines += '\n';
    const std::string_view mark = current == choices[i].model ? "▶ " : "";
    lines += fill("{}{}. {}（{}）", {mark, std::to_string(i + 1), choices[i].model,
                                     source_label(choices[i].provider)});
  }
  const std::string_view suffix = e != nullptr && e->session_id
                                      ? ""
                                      : "\n（当前未选中会话，发消息或 /会话 选一个后才能切模型）";
  return "可用模型（回复 /模型 <序号或名称> 切换）：\n" + lines + std::string(suffix);
}

std::string Bridge::switch_model(std::string_view chat, std::string_view argument) {
  const SessionEntry* current = find(chat);
  if (current == nullptr || !current->session_id) {
    return "当前没有选中会话，先发一条消息开始会话、或用 /会话 切到一个会话，再切模型。";
  }
  const std::vector<ModelChoice> choices = model_choices();
  if (choices.empty()) return "尚未启用任何模型，请先在 Kelvane「模型服务」里配置。";
  const auto list = [&] {
    return list_models(chat);
  };
  std::vector<std::string_view> models;
  for (const ModelChoice& choice : choices) models.push_back(choice.model);
  const Pick found = pick(argument, models);
  switch (found.kind) {
  case Pick::Kind::Chosen: break;
  case Pick::Kind::SeveralExact:
    return fill("有多个名为「{}」的模型（档位不同），请用序号。\n{}", {argument, list()});
  case Pick::Kind::SeveralPartial:
    return fill("「{}」匹配到多个模型，请更精确或用序号。\n{}", {argument, list()});
  case Pick::Kind::OutOfRange:
  case Pick::Kind::None: return fill("未找到模型「{}」。\n{}", {argument, list()});
  }
  const ModelChoice& picked = choices[found.index];
  auto updated = services_.sessions->update_settings(
      *current->session_id, {.model = picked.model, .provider = picked.provider});
  if (!updated) return fill("切换模型失败：{}", {updated.error().display()});
  entry(chat).agent.reset();
  notify_current(chat);
  return fill("已切换模型：{}（下一条消息起生效）", {picked.model});
}

}  // namespace kelvane::bot
