/*
 * Builds the application behind the main window: menu, tray, stores, agent registry, dev servers,
 * terminals and the state that command handlers query. app_setup_hook does this in a fixed
 * sequence on an AppSetup, which owns the results; a failing step returns its error and the partly
 * built set-up is destroyed. HostState joins one view per command family over shared service
 * handles, and Managed hands it to command calls beside the dev servers, terminals and application
 * handle. A process-wide slot holds further handles to the main services, so these can outlive the
 * set-up.
 */
#include "app/lib/gui/setup_hook.h"

#include <filesystem>
#include <mutex>
#include <utility>

#include "app/coding_plan/coding_plan.h"
#include "app/context/window_icon.h"
#include "app/device/device_id.h"
#include "app/devserver/dev_server.h"
#include "app/devserver/dev_server_manager.h"
#include "app/devserver/script_approvals.h"
#include "app/kernel_host/events/webview_sink.h"
#include "app/kernel_host/guards/product_dirs.h"
#include "app/lib/command_helpers/command_helpers.h"
#include "app/lib/commands/account/account_commands.h"
#include "app/lib/commands/agent_runtime/agent_commands.h"
#include "app/lib/commands/providers/provider_commands.h"
#include "app/lib/commands/telemetry/telemetry_commands.h"
#include "app/lib/commands/workspace/project_sessions.h"
#include "app/lib/commands/workspace/workspace_state.h"
#include "app/lib/gui/exit_watchdog.h"
#include "app/lib/gui/host_run_prep.h"
#include "app/lib/gui/open_workspace.h"
#include "app/review/review_run.h"
#include "app/session_display/running_text.h"
#include "app/sessions/display_event_batcher.h"
#include "app/sessions/session_service.h"
#include "app/system_info/system_info.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/log.h"

namespace kelvane::gui {
namespace {

// A function-local static is constructed on first use, and thread-safely, so callers do not depend
// on the order in which static objects of different sources are initialised.
std::mutex& provider_ctx_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The reference is handed out without a lock; set_provider_ctx and provider_ctx hold
// provider_ctx_mutex() for as long as they use it, and new callers must do the same.
std::optional<ProviderCtx>& provider_ctx_slot() {
  static std::optional<ProviderCtx> slot;
  return slot;
}

// The project events of the workspace commands, through the shell's project telemetry.
class ShellProjectEvents final : public workspace_commands::ProjectEvents {
 public:
  // Keeps the account service alive through its own handle but only refers to the events, which
  // must therefore outlive this object.
  ShellProjectEvents(std::shared_ptr<auth::AuthService> auth, gui::AppEvents& events)
      : auth_(std::move(auth)), events_(events) {}
  void project_open(bool is_new, const std::vector<std::string>& folders,
                    std::chrono::milliseconds elapsed) override {
    record_project_open(events_, *auth_, is_new, folders, elapsed);
  }
  void project_edit_denied(std::string_view action, const std::vector<std::string>& folders,
                           std::chrono::milliseconds elapsed, std::string_view reason) override {
    record_project_edit_denied(events_, *auth_, action, folders, elapsed, reason);
  }
  void project_edit_outcome(std::string_view action, const std::vector<std::string>& folders,
                            std::chrono::milliseconds elapsed,
                            const std::optional<std::string>& error) override {
    record_project_edit_outcome(events_, *auth_, action, folders, elapsed, error);
  }

 private:
  std::shared_ptr<auth::AuthService> auth_;
  gui::AppEvents& events_;
};

// Each command family finds its view of the state by a cross cast from `ipc::AppState`. The
// families name their accessors alike (`agents()` is the registry for one, the activity view for
// the other), so each view is a base of its own.
class WorkspaceView : public workspace_commands::WorkspaceState {
 public:
  WorkspaceView(std::shared_ptr<workspace::WorkspaceService> service,
                std::shared_ptr<agent_runtime::AgentRegistry> registry,
                std::shared_ptr<auth::AuthService> auth, gui::AppEvents& app_events)
      : service_(std::move(service)), activity_(std::move(registry)),
        events_(std::move(auth), app_events), recorder_(service_) {}
  workspace::WorkspaceService& workspace() override { return *service_; }
  workspace_commands::ProjectSessions& sessions() override { return sessions_; }
  workspace_commands::AgentActivity& agents() override { return activity_; }
  workspace_commands::ProjectEvents& events() override { return events_; }
  workspace_commands::GitRootsRecorder& git_roots() override { return recorder_; }

 private:
  // Must stay declared before recorder_: the constructor moves its parameter into this member and
  // then builds the recorder from the member, since the parameter is empty by that time.
  std::shared_ptr<workspace::WorkspaceService> service_;
  workspace_commands::StoreProjectSessions sessions_;
  agent_commands::RegistryAgentActivity activity_;
  ShellProjectEvents events_;
  workspace_commands::GitRootsRecorder recorder_;
};

class AgentView : public agent_commands::AgentRuntimeState {
 public:
  AgentView(std::shared_ptr<agent_runtime::AgentRegistry> registry,
            agent_runtime::StartServices start, std::unique_ptr<HostRunPrep> prep)
      : registry_(std::move(registry)), start_(std::move(start)), prep_(std::move(prep)) {}
  agent_runtime::AgentRegistry& agents() override { return *registry_; }
  // The pointer leads into this view, so it is never null but is good only while the state object
  // lives.
  const agent_runtime::StartServices* start_services() override { return &start_; }
  kernel_host::run_prep::RunPrepServices* run_prep() override { return prep_.get(); }

 private:
  std::shared_ptr<agent_runtime::AgentRegistry> registry_;
  agent_runtime::StartServices start_;
  std::unique_ptr<HostRunPrep> prep_;
};

// The webview sink with the display batcher it writes to.
struct SinkParts {
  SinkParts(events::EventEmitter& emitter, const sessions::SessionService& sessions)
      : display(sessions, vintrel::Clock::real()),
        sink(emitter, running_text::RunningTextStore::process(), display, vintrel::Clock::real()) {}
  // Must stay declared before sink, which is constructed with it. The order also means that the
  // sink is destroyed first and never outlives the batcher it writes to.
  sessions::DisplayEventBatcher display;
  events::WebviewEventSink sink;
};

class AccountView : public provider_commands::ProviderAccountState {
 public:
  explicit AccountView(std::shared_ptr<auth::AuthService> auth) : auth_(std::move(auth)) {}
  std::optional<std::string> signed_in_user_id() override {
    return auth::signed_in_user_id(*auth_);
  }
  void record_model_bind(std::string_view source,
                         const std::optional<std::string>& account_id) override {
    app_telemetry::record_model_bind(source, account_id);
  }

 private:
  std::shared_ptr<auth::AuthService> auth_;
};

// The services the shell's command helpers and the account commands use, the application's
// events and the jobs commands leave running. The first base of the state, so the last to go:
// the project events refer to its events, and its jobs (which hold their own handles to what they
// use) are joined on the way.
class ShellView : public ShellState, public account_commands::AccountState {
 public:
  ShellView(std::shared_ptr<auth::AuthService> auth, std::shared_ptr<sorbel::SorbelService> sorbel,
            std::shared_ptr<workspace::WorkspaceService> workspace)
      : auth_(std::move(auth)), sorbel_(std::move(sorbel)), workspace_(std::move(workspace)) {}
  auth::AuthService& auth_service() override { return *auth_; }
  sorbel::SorbelService& sorbel_service() override { return *sorbel_; }
  std::string device_id() override { return device::device_id(); }
  const vintrel::Clock& clock() override { return vintrel::Clock::real(); }
  void record_model_bind(std::string_view source,
                         const std::optional<std::string>& account_id) override {
    app_telemetry::record_model_bind(source, account_id);
  }
  workspace::WorkspaceService& workspace_service() override { return *workspace_; }
  AppEvents& app_events() override { return app_events_; }
  BackgroundJobs& background_jobs() override { return jobs_; }

 private:
  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<sorbel::SorbelService> sorbel_;
  std::shared_ptr<workspace::WorkspaceService> workspace_;
  StoredAppEvents app_events_;
  // Declared after app_events_, so it is destroyed first and jobs that are still running finish
  // while the events store exists.
  BackgroundJobs jobs_;
};

// The front end's telemetry reports, checked (with this machine's runtime facts) and stored as
// application events of the signed-in account.
class UiEventView : public telemetry_commands::UiEventState {
 public:
  explicit UiEventView(std::shared_ptr<auth::AuthService> auth) : auth_(std::move(auth)) {}
  std::optional<std::string> event_account_id() override { return auth::signed_in_user_id(*auth_); }
  vintrel::json::Json runtime_facts() override { return system_info::runtime_facts_json(); }
  std::shared_ptr<telemetry_commands::UiEventRecorder> ui_events() override { return events_; }

 private:
  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<telemetry_commands::UiEventRecorder> events_ =
      std::make_shared<telemetry_commands::StoredUiEvents>();
};

}  // namespace

// `AppState`: `auth`, `sorbel`, `workspace`, `agents`, written once and read-only after.
class HostState final : public ipc::AppState,
                        public ShellView,
                        public WorkspaceView,
                        public AgentView,
                        public AccountView,
                        public UiEventView {
 public:
  // The bases take copies of the shared handles and the members, initialised after every base,
  // take the moves; moving a handle any earlier would give the later bases an empty one. ShellView
  // must remain the first of the views, because WorkspaceView is built with a reference to the
  // events that ShellView owns.
  HostState(std::shared_ptr<auth::AuthService> auth_service,
            std::shared_ptr<sorbel::SorbelService> sorbel_service,
            std::shared_ptr<workspace::WorkspaceService> workspace_service,
            std::shared_ptr<agent_runtime::AgentRegistry> registry,
            agent_runtime::StartServices start, std::unique_ptr<HostRunPrep> prep)
      : ShellView(auth_service, sorbel_service, workspace_service),
        WorkspaceView(workspace_service, registry, auth_service, ShellView::app_events()),
        AgentView(registry, std::move(start), std::move(prep)), AccountView(auth_service),
        UiEventView(auth_service), auth(std::move(auth_service)), sorbel(std::move(sorbel_service)),
        workspace(std::move(workspace_service)), agents(std::move(registry)) {}

  const std::shared_ptr<auth::AuthService> auth;
  const std::shared_ptr<sorbel::SorbelService> sorbel;
  const std::shared_ptr<workspace::WorkspaceService> workspace;
  // This name hides the agents() functions that two of the bases declare, so state_->agents means
  // this handle and is not ambiguous. The workspace member hides WorkspaceView's function in the
  // same way.
  const std::shared_ptr<agent_runtime::AgentRegistry> agents;
};

// The terminals' events go to every window; a callback posted to the main loop after an event
// runs once the loop has handed that event to the windows.
class WindowTerminalEvents final : public terminal::TerminalEvents {
 public:
  explicit WindowTerminalEvents(platform::ShellPlatform& platform) : platform_(platform) {}
  void emit(std::string_view name, const vintrel::json::Json& payload) override {
    (void)platform_.emit_to_all(name, payload);
  }
  void after_delivery(std::function<void()> done) override { platform_.post(std::move(done)); }

 private:
  platform::ShellPlatform& platform_;
};

// The managed terminal manager: the terminal commands find `terminal::TerminalManager` in it.
class ManagedTerminals final : public ipc::TerminalManager, public terminal::TerminalManager {
 public:
  // The event forwarder keeps a plain reference to the platform, so the platform must outlive the
  // terminal manager and whatever else still holds the forwarder.
  explicit ManagedTerminals(platform::ShellPlatform& platform)
      : terminal::TerminalManager(std::make_shared<WindowTerminalEvents>(platform)) {}
};

// The dev servers' events go to every window.
class WindowDevServerEvents final : public devserver::DevServerEvents {
 public:
  explicit WindowDevServerEvents(platform::ShellPlatform& platform) : platform_(platform) {}
  void emit(std::string_view name, const vintrel::json::Json& payload) override {
    (void)platform_.emit_to_all(name, payload);
  }

 private:
  platform::ShellPlatform& platform_;
};

// The managed dev-server manager: the dev-server commands find `devserver::DevServer` in it; the
// sessions' dev_server tools share the same manager.
class ManagedDevServer final : public ipc::DevServer, public devserver::DevServer {
 public:
  // The manager is held by shared handle because the agents' start services receive it through
  // manager(). It can therefore outlive this wrapper, whose own methods only forward to it.
  explicit ManagedDevServer(platform::ShellPlatform& platform)
      : dev_(std::make_shared<devserver::DevServerManager>(
            std::make_shared<WindowDevServerEvents>(platform), devserver::Pidfile::standard())) {}
  vintrel::Result<void, std::string> start(std::string_view session_id,
                                           const std::filesystem::path& working_dir,
                                           bool force) override {
    return dev_->start(session_id, working_dir, force);
  }
  void stop(std::string_view session_id) override { dev_->stop(session_id); }
  devserver::DevStatePayload status(std::string_view session_id) override {
    return dev_->status(session_id);
  }
  // Reaches servers started by the sessions' tools as well as those started by commands, as both
  // go through the one shared manager.
  void stop_all() override { dev_->stop_all(); }
  vintrel::Result<void, std::string>
  spawn_static_server(std::string_view session_id, const std::filesystem::path& working_dir,
                      const std::filesystem::path& entry) override {
    return dev_->spawn_static_server(session_id, working_dir, entry);
  }
  bool resend_dev_process_status(std::string_view session_id) override {
    return dev_->resend_dev_process_status(session_id);
  }
  [[nodiscard]] const std::shared_ptr<devserver::DevServerManager>& manager() const { return dev_; }

 private:
  std::shared_ptr<devserver::DevServerManager> dev_;
};

// Owns nothing: it refers to four objects that AppSetup holds, so it must not be used after they
// go. As the pointers are addresses of those references, none of them is null.
class AppSetup::Managed final : public ipc::ManagedState {
 public:
  Managed(HostState& state, ManagedDevServer& dev, ManagedTerminals& terminals, ShellAppHandle& app)
      : state_(state), dev_(dev), terminals_(terminals), app_(app) {}
  ipc::AppState* app_state() override { return &state_; }
  ipc::DevServer* dev_server() override { return &dev_; }
  ipc::TerminalManager* terminal_manager() override { return &terminals_; }
  ipc::AppHandle* app_handle() override { return &app_; }

 private:
  HostState& state_;
  ManagedDevServer& dev_;
  ManagedTerminals& terminals_;
  ShellAppHandle& app_;
};

// The first context wins and a later one is silently dropped. Check and store happen under a
// single lock, so two threads calling at once cannot both store. What is stored stays in the
// static slot after the set-up is gone, which keeps its shared handles alive.
void set_provider_ctx(ProviderCtx ctx) {
  std::lock_guard guard(provider_ctx_mutex());
  if (provider_ctx_slot()) return;
  provider_ctx_slot() = std::move(ctx);
}

// Returns a copy made under the lock, so the caller works with its own handles and holds no lock
// meanwhile. The result is empty until set_provider_ctx has run.
std::optional<ProviderCtx> provider_ctx() {
  std::lock_guard guard(provider_ctx_mutex());
  return provider_ctx_slot();
}

// Only stores its arguments and prepares the tray's data; windows, services and threads come into
// being in app_setup_hook. The platform and the exit flag are kept by reference and must outlive
// the set-up.
AppSetup::AppSetup(platform::ShellPlatform& platform, std::atomic<bool>& exit_in_progress,
                   SetupNeighbours neighbours)
    : platform_(platform),
      neighbours_(std::move(neighbours)), tray_{platform, exit_in_progress, exit_watchdog::arm} {}

// The git-roots pass first: it holds the workspace service, which the state shares.
AppSetup::~AppSetup() {
  git_roots_.join();
  // The factory refers to the state that goes with the set-up.
  if (chat_agents_) set_chat_agent_factory({});
}

// Valid only once app_setup_hook has succeeded, since managed_ is filled near its end and is
// dereferenced here without a check.
ipc::ManagedState& AppSetup::managed() {
  return *managed_;
}

// Does nothing on a set-up whose hook has not yet reached the dev-server step.
void AppSetup::stop_dev_servers() {
  if (dev_) dev_->stop_all();
}

void AppSetup::close_terminals() {
  if (terminals_) terminals_->close_all();
}

// The agents go first, so that display events they emit while shutting down are already in the
// batcher when it is flushed. The reverse order could leave those last events unwritten. The state
// must have been built before this is called.
void AppSetup::shutdown_agents() {
  state_->agents->shutdown_all();
  if (display_ != nullptr) display_->flush();
}

// Runs the pass on a task of its own, which holds a handle to the workspace service for as long as
// it works. The cancellation token is not consulted, so joining the task waits for the pass to
// end.
vintrel::Task spawn_record_git_roots(std::shared_ptr<workspace::WorkspaceService> workspace) {
  return vintrel::Task::spawn("git-root", [workspace = std::move(workspace)](
                                              const vintrel::CancellationToken&) {
    auto recorded = workspace->record_git_roots();
    // A failure is logged and goes no further: the start-up does not depend on this pass, and its
    // caller receives only the task.
    if (!recorded) {
      vintrel::log::line("git-root",
                         "补记 git 身份失败（不影响使用）：" + recorded.error().display());
      return;
    }
    // A run that records nothing stays silent; one that records 3 folders writes a single line
    // with that number.
    if (*recorded > 0) {
      vintrel::log::line("git-root", "补记 " + std::to_string(*recorded) + " 个文件夹的 git 身份");
    }
  });
}

vintrel::Result<std::unique_ptr<AppSetup>, std::string>
app_setup_hook(platform::ShellPlatform& platform, const context::AppConfig& config,
               const platform::SecondLaunch& launch, std::unique_ptr<AppSetup> setup) {
  // The macOS adjustments (the resize animation, typographic quote and dash substitution) and
  // the traffic-light position have no counterpart in a GTK window; they are left out.
  const context::WindowConfig* main = config.window(context::kMainWindowLabel);
  // Checked before the platform is asked for anything, so a configuration without the main window
  // fails with no window, menu or store created.
  if (main == nullptr) return vintrel::Err(std::string(kNoMainWindow));
  if (auto created = platform.create_window(*main); !created) {
    return vintrel::Err(std::move(created).error());
  }

  // The menu callback keeps this plain pointer. The set-up may change owners as its unique pointer
  // is moved, but the object stays at the same address; it must outlive the last menu callback.
  AppSetup* self = setup.get();
  // shell_items_ is looked up at each click instead of being captured, because the shell installs
  // its handler only after this hook has returned. A click before that does nothing.
  auto menu = menu::setup(platform, [self](std::string_view id) {
    if (self->shell_items_) self->shell_items_(id);
  });
  if (!menu) return vintrel::Err(std::move(menu).error());
  setup->check_update_ = std::move(menu).value();
  if (auto tray = tray::setup(setup->tray_, &context::default_window_icon()); !tray) {
    return vintrel::Err(std::move(tray).error());
  }

  auto stored_auth = auth::StoredAuthService::open(
      auth::auth_file_path(), vintrel::Clock::real(), [](std::string_view account_id) {
        app_telemetry::record_login_success(std::string(account_id));
      });
  if (!stored_auth) return vintrel::Err(std::move(stored_auth).error());
  std::shared_ptr<auth::AuthService> auth = std::move(stored_auth).value();
  // Read once here and used at the very end by record_open, so the open is reported for the
  // account signed in at this point, or for none if nobody was.
  const std::optional<std::string> user_id = auth::signed_in_user_id(*auth);
  auto stored_slots = sorbel::StoredSorbelService::open(sorbel::store_path());
  if (!stored_slots) return vintrel::Err(std::move(stored_slots).error());
  // A turn's plan filter reads the same coding-plan overview as the account commands.
  (*stored_slots)->set_plan_reader([](std::string_view token) {
    return coding_plan::support_models(token, vintrel::Clock::real());
  });
  // The move empties stored_slots, so the plan reader has to be installed before this line.
  std::shared_ptr<sorbel::SorbelService> sorbel = std::move(stored_slots).value();
  auto workspace = workspace::WorkspaceService::new_default();
  if (!workspace) return vintrel::Err(workspace.error().display());
  auto sessions = sessions::SessionService::open_default();
  if (!sessions) return vintrel::Err(sessions.error().display());

  // The registry's events go to every window, and their display records to the session store.
  // The batcher lives as long as the sink: the provider context shares the registry, whose
  // threads may emit until the process ends.
  auto parts = std::make_shared<SinkParts>(platform, *sessions);
  // A plain pointer into parts, kept for the flush at shutdown. The registry's sink handle is what
  // keeps its target alive.
  setup->display_ = &parts->display;
  // This handle points at the sink but shares the ownership count of parts, so holding the sink
  // alone keeps the batcher beside it alive too.
  auto sink = std::shared_ptr<events::AgentEventSink>(parts, &parts->sink);
  // The deleter does nothing because the platform belongs to the caller. The handle only satisfies
  // the registry's interface and does not extend the platform's life, so the platform must outlast
  // the registry.
  auto app = std::shared_ptr<events::EventEmitter>(&platform, [](events::EventEmitter*) {});
  auto agents = std::make_shared<agent_runtime::AgentRegistry>(agent_runtime::RegistryServices{
      .sink = sink,
      .app = app,
      .workspace = *workspace,
      .mcp = nullptr,
      .sessions = std::make_shared<const sessions::SessionService>(*sessions),
      .journal = turn_journal::TurnJournal::process(),
      .clock = nullptr,
  });
  // Stored in the set-up at once, so if a later step fails, the destructor still joins the task
  // before the error reaches the caller.
  setup->git_roots_ = spawn_record_git_roots(*workspace);
  // Published before the chat bots start and before background jobs are posted, so a call to
  // provider_ctx() from any of them finds a context. The platform goes in as a plain pointer, the
  // services as shared handles.
  set_provider_ctx(ProviderCtx{auth, sorbel, *workspace, &platform, agents});
  const SetupNeighbours& neighbours = setup->neighbours_;
  if (neighbours.start_chat_bots) neighbours.start_chat_bots();

  // The dev servers an earlier run left behind go before the manager of this run exists.
  if (neighbours.kill_orphaned_dev_servers) neighbours.kill_orphaned_dev_servers();
  // Has to exist before the start services are assembled, because they take a handle to its
  // manager.
  setup->dev_ = std::make_unique<ManagedDevServer>(platform);

  // What starting a session's agent needs: desktop project sessions drive the dev servers
  // through their dev_server tool; code reviews run on tasks of their own.
  const std::string device_id = device::device_id();
  auto prep = HostRunPrep::create(auth, sorbel, agents->sessions(), device_id);
  if (!prep) return vintrel::Err(std::move(prep).error());
  agent_runtime::StartServices start{
      .sorbel = sorbel,
      .device_id = device_id,
      .app =
          assembly::AppHandle{
              .dev_server = setup->dev_->manager(),
              .within_opened_project =
                  [workspace = *workspace](const std::filesystem::path& dir) {
                    // The lambda captures a copy of the shared handle, so the test still works
                    // when an agent calls it long after this hook has returned.
                    return workspace->is_within_opened(dir.string());
                  },
              .script_approvals = std::make_shared<devserver::ScriptApprovals>(
                  devserver::ScriptApprovals::standard_path()),
          },
      .review_jobs = std::make_shared<review::AgentReviewJobs>(
          review::ReviewRuntime{.product_dirs = persona::product_dirs}),
      .record_use_command =
          [](const std::optional<std::string>& account) {
            app_telemetry::record_use_command(account);
          },
      .record_mcp_connect =
          [](const std::vector<vintrel::mcp::McpConnectEvent>& events, std::string_view session,
             const std::optional<std::string>& account) {
            app_telemetry::record_mcp_connect_events(events, session, account);
          },
  };
  // Taken before the unique pointer is moved into the state below. The move transfers ownership
  // but leaves the object where it is, so the reference given to the factory remains valid until
  // the state is destroyed.
  HostRunPrep& run_prep = **prep;
  if (neighbours.start_chat_bots) {
    // Must come before the state is built: start is moved from there, and the factory needs it
    // complete.
    set_chat_agent_factory(bot::desktop_agent_factory(*agents, start, run_prep));
    // Tells the destructor that there is a factory to remove. A set-up that fails earlier leaves
    // the flag unset and does not touch the process-wide factory.
    setup->chat_agents_ = true;
  }
  // Last use of start and prep, which are moved away here. The other services are passed as
  // copies, since the registry, the provider context and the callbacks share them.
  setup->state_ = std::make_unique<HostState>(auth, sorbel, *workspace, agents, std::move(start),
                                              std::move(*prep));
  // Receives plain pointers to the update item and the tray data, both owned by the set-up, so the
  // handle must not be used beyond the set-up's life.
  setup->app_handle_ =
      std::make_unique<ShellAppHandle>(platform, config, setup->check_update_.get(), &setup->tray_);
  setup->terminals_ = std::make_unique<ManagedTerminals>(platform);
  // Built after the four objects it refers to. Building it sooner would dereference pointers that
  // are still empty.
  setup->managed_ = std::make_unique<AppSetup::Managed>(*setup->state_, *setup->dev_,
                                                        *setup->terminals_, *setup->app_handle_);

  if (neighbours.available_open_targets) {
    // Runs on the shared pool so that start-up does not wait for it. The job is a copy of the
    // function, because the set-up that holds the original may be gone before a worker gets to it.
    vintrel::BlockingPool::shared().post([job = neighbours.available_open_targets] { job(); });
  }
  // The stored streaming events' purge (blocking job B) runs with the start-up maintenance.

  // Deep links reach this platform as launch arguments: the first launch's here, a later
  // launch's in `single_instance_handler`.
  if (auto folder = parse_open_workspace_request(launch.args, launch.cwd)) {
    request_open_workspace(platform, *folder);
  }
  // The returned handle is kept in the set-up, tying the loop's handle to the set-up's life
  // instead of dropping it here.
  if (neighbours.spawn_export_loop) setup->export_loop_ = neighbours.spawn_export_loop();
  if (neighbours.run_plugin_bootstrap) {
    vintrel::BlockingPool::shared().post([job = neighbours.run_plugin_bootstrap] { job(); });
  }
  if (neighbours.record_open) neighbours.record_open(user_id);
  return setup;
}

// Adds the two commands that change menu texts. Each finds the shell's handle by casting call.app;
// where that is null or of another type, the menu step is skipped and the command still succeeds
// with a JSON null.
void register_menu_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("menu_set_update_available", [](ipc::Call& call) -> ipc::Outcome {
    const bool available = call.args.get<bool>("available");
    if (auto* app = dynamic_cast<ShellAppHandle*>(call.app)) {
      menu::set_update_available(app->check_update(), available);
    }
    return vintrel::json::Json();
  });
  (void)handlers.add("interface_language_set", [](ipc::Call& call) -> ipc::Outcome {
    const std::string language = call.args.get<std::string>("language");
    const std::optional<vintrel::i18n::Locale> locale = vintrel::i18n::parse_locale(language);
    // An unknown language returns before set_locale, so the current language and all labels stay
    // as they were, and the error text names the rejected value.
    if (!locale) {
      return vintrel::Err(
          vintrel::i18n::t_format(vintrel::i18n::TextKey::UnknownLanguage, {language}));
    }
    // Must precede the relabelling: relabel and tray::setup are given no locale, so the new one
    // has to be in force when they run.
    vintrel::i18n::set_locale(*locale);
    if (auto* app = dynamic_cast<ShellAppHandle*>(call.app)) {
      menu::relabel(app->check_update());
      // The tray is set up again with the same data to pick up the new texts. Its result is
      // discarded, so a tray failure does not fail the language change.
      if (app->tray() != nullptr) (void)tray::setup(*app->tray(), &context::default_window_icon());
    }
    return vintrel::json::Json();
  });
}

}  // namespace kelvane::gui
