// The shapes of the shell's answers and records that the front end reads. Records the front end
// does not read are left `unknown`: it passes them on without looking inside.
import type { McpConfigView, McpServerRecord } from "../settings/mcpForm";
import type { Preset, ProvidersConfig } from "../settings/providerForm";
import type { CapabilityResults } from "./capabilityTypes";

export type PermissionMode = "plan" | "manual" | "accept_edits" | "auto";

export interface SessionMeta {
  id: string;
  name: string;
  working_dir: string;
  created_at: number;
  updated_at: number;
  pinned_at: number | null;
  message_count: number;
  kind: "project" | "general" | string;
  model: string | null;
  permission_mode: PermissionMode;
  provider: string | null;
  reasoning_effort: string | null;
  project_id: string | null;
  // A plan finished in plan mode waits for the user to start carrying it out.
  plan_ready?: boolean;
  is_worktree: boolean;
  // The expert (an agent of an installed plugin) and the capability the session is pinned to.
  expert?: string | null;
  anchor_capability_id?: string | null;
}

// The session's record after leaving plan mode.
export interface ExitPlanOutcome extends SessionMeta {
  restored_from_fallback: boolean;
  already_exited: boolean;
}

export type GoalStatus = "active" | "paused" | "budget_limited" | "complete";

// A goal as the shell shows it: its status, the goal loop's phase, the counters and ready-made
// texts of the latest verdict and of the reason the goal stopped.
export interface GoalView {
  generation: number;
  status: GoalStatus;
  phase: "idle" | "running_turn" | "evaluating" | "pausing" | "replacing" | "clearing";
  objective: string;
  budget_window: number;
  iteration: number;
  window_iteration: number;
  active_elapsed_ms: number;
  window_active_elapsed_ms: number;
  main_tokens: number;
  evaluator_tokens: number;
  evaluator_tokens_estimated: boolean;
  tool_calls: number;
  auto_approve: boolean;
  reason_code: string | null;
  display_reason: string | null;
  raw_reason: string | null;
  stop_reason: string | null;
  display_stop_reason: string | null;
}

export interface SessionSearchHit extends SessionMeta {
  match_snippet: string;
}

export interface ProjectFolder {
  id: string;
  path: string;
  name: string;
  available: boolean;
  is_primary: boolean;
}

export interface WorkspaceInfo {
  id: string;
  path: string;
  name: string;
  display_name: string | null;
  last_opened_at: number;
  available: boolean;
  folders: ProjectFolder[];
  sort_order?: number | null;
  is_worktree?: boolean;
  primary_folder_id?: string;
  // The registry's count of the project's edits: a save names the one it started from.
  revision?: number;
}

export interface GeneralWorkspaceInfo {
  root: string;
  default_root: string;
  is_custom: boolean;
}

export interface DisplayImage {
  mediaType: string;
  data: string;
}

export interface DisplayToolCall {
  id: string;
  name: string;
  arguments: string;
  output?: string;
  success?: boolean;
  durationMs?: number;
  pendingApproval: boolean;
  outputIsSummary: boolean;
  // A call of an MCP tool: the server's and the tool's own names.
  mcpServer?: string;
  mcpTool?: string;
}

export interface DisplayTextSegment {
  text: string;
  requestId?: number;
  purpose: "progress" | "final_candidate";
}

export type TimelineEntry = { kind: "text"; index: number } | { kind: "tool"; callId: string };

export type DisplayMessage =
  | { role: "user"; content: string; images?: DisplayImage[]; clientMessageId?: string }
  | {
      role: "assistant";
      content: string;
      reasoning: string;
      textSegments?: DisplayTextSegment[];
      timeline?: unknown[];
      toolCalls: DisplayToolCall[];
      startedAt?: number;
      completedAt?: number;
      warnings?: string[];
      tokenUsage?: unknown;
      contextStats?: unknown;
      status?: string;
      turnError?: string;
    }
  | { role: "error"; message: string; createdAt?: number; category?: string };

export interface KernelDisplayTail {
  total: number;
  messages: DisplayMessage[];
}

// One file of a repository's diff: the unified patch of its change, cut at the shell's limit
// (`truncated`), or nothing for a binary file.
export interface FileDiff {
  path: string;
  old_path: string | null;
  status: "added" | "modified" | "deleted" | "renamed" | "untracked" | "typechange" | "other";
  added: number;
  removed: number;
  binary: boolean;
  diff_text: string;
  truncated: boolean;
}

export interface RepoDiff {
  is_repo: boolean;
  head_label: string | null;
  files: FileDiff[];
}

// What a diff compares.
export type DiffScope = { kind: "lastTurn" } | { kind: "unstaged" } | { kind: "staged" } | { kind: "branch"; branch: string } | { kind: "commit"; sha: string };

export interface GitRepoStatus {
  branch: string;
  upstreamBranch: string | null;
  ahead: number;
  behind: number;
  hasStaged: boolean;
  hasUnstaged: boolean;
  stagedPaths: string[];
  unstagedPaths: string[];
  aheadCapped?: boolean;
  behindCapped?: boolean;
  // HEAD is a commit on no branch (a worktree session starts so); `branch` is its short id.
  detached?: boolean;
}

// How git sees one path of the working folder; an untracked or ignored folder is one entry, its
// path ending in "/".
export type TreeGitStatus = "added" | "modified" | "deleted" | "renamed" | "untracked" | "ignored";

export interface TreeGitStatuses {
  // The repository's working folder, symbolic links resolved; the paths are relative to it.
  repoRoot: string;
  entries: { path: string; status: TreeGitStatus }[];
}

export interface GitBranchItem {
  name: string;
  current: boolean;
  remote: boolean;
}

// What the `gh` program can do for a repository.
export interface GhCliStatus {
  isRepo: boolean;
  installed: boolean;
  authenticated: boolean;
  hasOrigin: boolean;
  originHost: string | null;
  originWebUrl: string | null;
  currentBranch: string | null;
  onDefaultBranch: boolean;
}

// One line of a diff segment as the segment revert takes it: "add" or "del", its 1-based number
// in the base (`old_num`) or in the working file (`new_num`), its text without the line end.
export interface DiffSegmentLine {
  kind: "add" | "del";
  old_num: number | null;
  new_num: number | null;
  text: string;
}

// An entry of a folder listing; `path` relative to the folder listed.
export interface FileSearchResult {
  path: string;
  type: "file" | "directory" | string;
}

export interface ProjectFileRef {
  folder_id: string;
  folder_name: string;
  relative_path: string;
  type: "file" | "directory" | string;
}

export interface ProjectSearchOutcome {
  results: ProjectFileRef[];
  unavailable_folders: { folder_id: string; folder_name: string }[];
  generation: number;
  cancelled: boolean;
}

export interface FilePreviewContent {
  path: string;
  content: string;
  binary: boolean;
  tooLarge: boolean;
  isDir: boolean;
}

export interface ImagePreviewContent {
  path: string;
  mediaType: string;
  data: string;
  size: number;
}

// A file or folder attached to a message: an image inline, any other file copied into the
// project's "attachments" folder, a folder named where it is.
export type PreparedAttachment =
  | { kind: "image"; media_type: string; data: string; file_name: string }
  | { kind: "doc"; relative_path: string; absolute_path: string; file_name: string; size: number; is_dir: boolean };

// A session's dev server as the shell reports it.
export interface DevStatePayload {
  status: "stopped" | "starting" | "running" | "error";
  url: string | null;
  message: string | null;
  cmd: string | null;
  working_dir: string | null;
  session_id: string;
}

// A project's environment: setup and cleanup scripts (one command line per platform), extra
// variables and quick actions, stored under its project folder.
export interface OsScripts {
  default: string;
  macos: string;
  linux: string;
  windows: string;
}
export interface ProjectEnvironment {
  projectDir: string;
  name: string;
  setup: OsScripts;
  cleanup: OsScripts;
  variables: { key: string; value: string }[];
  actions: { id: string; name: string; command: string }[];
}

// One worktree session as the worktree list shows it.
export interface WorktreeItem {
  projectDir: string;
  createdAt: number;
  sessionId: string;
  sessionName: string;
  worktreeDir: string;
  projectName: string;
  gitRef: string | null;
  messageCount: number;
}

// The session of another coding agent (or of this application) that a continuation or a handoff
// package reads: its tool, where its record lies, its id and role.
export interface SessionSourceRef {
  tool: string;
  source_path: string;
  session_id: string;
  role: string;
  project_hint?: string | null;
}

export type RiskBadge = "stale" | "large" | "has_subagents" | "unknown_project";

// One session of another agent as the continuity picker lists it.
export interface SessionContinuityCandidate {
  id: string;
  sourceRef: SessionSourceRef;
  toolLabel: string;
  title: string | null;
  projectHint: string | null;
  updatedMs: number | null;
  wireLines: number | null;
  wireBytes: number;
  riskBadges: RiskBadge[];
  displayTitle: string;
  displayTitleSource: "title" | "projectTime" | "unnamed" | "firstPrompt";
  model: string | null;
  provider: string | null;
}

// The last messages of a candidate's session.
export interface ContinuityTailPreview {
  candidateId: string;
  titlePreview: string | null;
  segments: { role: string; text: string }[];
  truncatedHead: boolean;
  totalMessages: number | null;
}

// What a continuation would carry over.
export interface SessionContinuityPreview {
  candidateId: string;
  sourceRef: SessionSourceRef;
  modelLabel: string;
  summary: string;
  nextSteps: string[];
  unresolvedItems: string[];
  riskNotes: string[];
  evidenceSummary: unknown;
}

export interface StartedContinuation {
  sessionId: string;
  artifactId: string;
  opened: boolean;
  workingDir: string;
  isGeneral: boolean;
}

export interface SessionHandoffResult {
  path: string;
  model: string;
  note: string | null;
}

export interface SessionHandoffConfig {
  supported_tools: string[];
  model_note: string;
}

// The answer of `review_start`: started, or a diff too large to review without the user's word.
export type ReviewStartResult =
  | { kind: "started"; reviewId: string }
  | { kind: "needsConfirmation"; reviewId: string; files: number; diffBytes: number; reason: string; diffHash: string };

// One finding of a review, about a line range of a changed file (`filePath` relative to its
// repository folder).
export interface ReviewFinding {
  title: string;
  body: string;
  priority: string;
  confidence: number;
  filePath: string;
  folderId: string;
  lineStart: number;
  lineEnd: number;
  suggestion: string;
  suggestedCode: string;
  fileStamp: string;
}

// A turn that was in flight when the program last ended, as the store keeps it.
export interface InterruptedTurn {
  userText: string;
  startedAt: number;
  preTurnGitSha: string | null;
  preTurnDirty: number | null;
  running: boolean;
}

export interface DeleteTurnResult {
  messages: DisplayMessage[];
  todos: unknown;
}

// The conversation cut back to before an edited message, and the message's text as the store kept it.
export interface TruncateForEditResult {
  messages: DisplayMessage[];
  draft_content: string;
  todos: unknown;
}

// One server's connection in one folder, as the registry holds it now.
export interface McpServerStatusView {
  name: string;
  status: string;
  error?: string;
  working_dir: string;
}

export interface MarketplaceView {
  name: string;
  source: string;
  plugin_count: number;
}

export interface MarketPluginView {
  name: string;
  marketplace: string;
  description: string;
  description_zh: string | null;
  version: string | null;
  author: string | null;
  installed: boolean;
  enabled: boolean;
  installed_version: string | null;
  update_available: boolean;
}

export interface MarketOverview {
  marketplaces: MarketplaceView[];
  plugins: MarketPluginView[];
  git_hint: string | null;
}

export interface CapabilityView {
  id: string;
  display_zh: string;
  summary_zh: string;
  example_prompt_zh: string;
  domain: string;
  domain_display: string;
  version: string | null;
  added: boolean;
  readiness: string;
}

export interface CapabilitiesOverview {
  capabilities: CapabilityView[];
}

export type SkillScope = "global" | "project" | "external" | "plugin";

export interface SkillInfo {
  name: string;
  description: string;
  scope: SkillScope;
  source_path: string;
  skill_dir: string;
  executable: boolean;
  enabled: boolean;
  // "invalid_name" and "unreadable" mark a file that was not loaded: sessions do not use it.
  warning: SkillWarning | null;
}

export type SkillWarning = "wrapper_repo" | "empty_shell" | "invalid_name" | "unreadable";

export interface SkillsOverview {
  global_dir: string;
  project_dir: string | null;
  skills: SkillInfo[];
}

export interface HookView {
  source: "global" | "project" | "plugin";
  event: string;
  matcher: string | null;
  command: string;
  timeout_ms: number;
  plugin_root: string | null;
  trusted: boolean;
}

// The hooks a session of the folder would run, with the project file as it reads now.
export interface HooksOverview {
  global_file: string;
  project_file: string | null;
  project_exists: boolean;
  project_trusted: boolean;
  project_content: string;
  // The project's own plugin state (its state files and the manifests of the plugins they
  // record); its plugins load only once it is trusted as shown. Null when there is none.
  project_plugins: ProjectPluginsView | null;
  hooks: HookView[];
  // What kept a file's hooks from loading: "unreadable" and "malformed" cost the whole file,
  // "unknown_event" the one entry whose event `detail` names.
  problems: HooksFileProblem[];
}

// A project's `.mcp.json` (`mcp_project_config`): its servers start only once it is trusted as
// shown; `content` is empty when there is no file.
export interface McpProjectConfig {
  file: string;
  exists: boolean;
  trusted: boolean;
  content: string;
}

export interface ProjectPluginsView {
  file: string;
  trusted: boolean;
  content: string;
}

export interface HooksFileProblem {
  source: "global" | "project";
  file: string;
  kind: "unreadable" | "malformed" | "unknown_event";
  detail: string;
}

export interface GlobalMemory {
  memory_path: string;
  memory_exists: boolean;
  memory_content: string;
  instructions_path: string;
  instructions_exists: boolean;
  instructions_content: string;
}

export interface PermissionRules {
  safe_commands_enabled: boolean;
  safe_commands: string[];
  prefix_rules: { prefix: string; created_at: number }[];
}

export interface ApprovalHistoryItem {
  session_id: string;
  tool: string | null;
  command_name: string | null;
  state: string;
  resolved_by: string | null;
  wait_ms: number | null;
  ts: number;
}

export interface UiPreferences {
  theme: string;
  sidebar_width: number;
  right_pane_width: number | null;
  interface_zoom_percent: number | null;
  notify_on_turn_complete: boolean;
  notify_popup: boolean;
  notify_taskbar_flash: boolean;
  notify_sound: boolean;
  developer_options_enabled: boolean;
  auto_preview_enabled: boolean;
  worktree_auto_delete: boolean;
  interface_text_size: string;
  code_font_size: number;
  [key: string]: unknown;
}

export interface AnchorStatusView {
  kind: string;
  display_zh: string | null;
  current_version: string | null;
}

export interface ExpertSpec {
  id: string;
  plugin_name: string;
  name: string;
  description: string;
}

// Records named by the catalogue, by name; a name not listed here is `unknown`.
export interface Records {
  DesktopMcpServer: McpServerRecord;
  SkillScope: SkillScope;
  PermissionRules: PermissionRules;
  UiPreferencesPatch: Partial<UiPreferences>;
  ProjectEnvironment: ProjectEnvironment;
  PermissionMode: PermissionMode;
  DiffScope: DiffScope;
  DiffSegmentLine: DiffSegmentLine;
  ChatMessage: { role: "user" | "assistant" | "system"; content: string };
  ImageContent: { media_type: string; data: string };
  SessionSourceRef: SessionSourceRef;
  ContinuityFilter: { tool?: string; projectHint?: string; query?: string; limit?: number };
}

// What a session was made from: its parent at a fork, or the log of the worktree it was made in.
export interface ForkedFromInfo {
  parent: SessionMeta | null;
  boundary: number;
  isWorktree: boolean;
  worktreeLog: string | null;
}

export interface Results extends CapabilityResults {
  SessionMeta: SessionMeta;
  ForkedFromInfo: ForkedFromInfo;
  SessionSearchHit: SessionSearchHit;
  WorkspaceInfo: WorkspaceInfo;
  GeneralWorkspaceInfo: GeneralWorkspaceInfo;
  DisplayMessage: DisplayMessage;
  KernelDisplayTail: KernelDisplayTail;
  ExitPlanOutcome: ExitPlanOutcome;
  GoalView: GoalView;
  RewindPointsResult: { points?: { prompt_number?: unknown; files?: unknown }[] };
  RewindOutcome: { restored_prompt?: string | null; restored_files?: string[] };
  ProvidersConfigDto: ProvidersConfig;
  PresetDto: Preset;
  TestResult: { ok?: boolean; message?: string };
  RepoDiff: RepoDiff;
  GitRepoStatus: GitRepoStatus;
  GitBranchItem: GitBranchItem;
  TreeGitStatuses: TreeGitStatuses;
  GhCliStatus: GhCliStatus;
  FileSearchResult: FileSearchResult;
  ProjectFileRef: ProjectFileRef;
  ProjectSearchOutcome: ProjectSearchOutcome;
  FilePreviewContent: FilePreviewContent;
  ImagePreviewContent: ImagePreviewContent;
  PreparedAttachment: PreparedAttachment;
  UpdaterCheckResult: UpdaterCheckResult;
  TelemetryEnvironmentHold: { heldBy: string | null };
  DevStatePayload: DevStatePayload;
  ProjectEnvironment: ProjectEnvironment;
  WorktreeItem: WorktreeItem;
  SessionContinuityCandidate: SessionContinuityCandidate;
  ContinuityTailPreview: ContinuityTailPreview;
  SessionContinuityPreview: SessionContinuityPreview;
  StartedContinuation: StartedContinuation;
  SessionHandoffResult: SessionHandoffResult;
  SessionHandoffConfig: SessionHandoffConfig;
  ReviewStartResult: ReviewStartResult;
  InterruptedTurn: InterruptedTurn;
  DeleteTurnResult: DeleteTurnResult;
  TruncateForEditResult: TruncateForEditResult;
  DesktopMcpConfig: McpConfigView;
  McpServerStatusView: McpServerStatusView;
  McpProjectConfig: McpProjectConfig;
  MarketOverview: MarketOverview;
  CapabilitiesMarketOverview: CapabilitiesOverview;
  SkillsOverview: SkillsOverview;
  SkillInfo: SkillInfo;
  HooksOverview: HooksOverview;
  GlobalMemory: GlobalMemory;
  PermissionRules: PermissionRules;
  ApprovalHistoryItem: ApprovalHistoryItem;
  UiPreferences: UiPreferences;
  AnchorStatusView: AnchorStatusView;
  ExpertSpec: ExpertSpec;
}

// The answer of `updater_check_channel`.
export interface UpdaterCheckResult {
  hasUpdate: boolean;
  currentVersion: string;
  latestVersion: string;
  releaseNotes: string;
  checkedAt: string;
  updaterChannel: string;
  endpoint: string;
  updateRid: number | null;
  channelReinstall: boolean;
  mandatoryUpdate: boolean;
}

// Records named by the event catalogue (app/frontend_events/events.tsv), by name; a name not
// listed here is `unknown`.
export interface EventRecords {
  // A phase is its name ("thinking", "waiting_approval", "idle"), or an object naming it with its
  // details ({"type": "calling_tool", "tool_name": ...}).
  Phase: string | { type: string; tool_name?: string };
  SteeredInput: { text: string; images: { media_type: string; data: string }[] };
  BatchCall: { id: string; name: string; arguments: string; parallel_safe: boolean };
  ApprovalCall: { id: string; name: string; arguments: string };
  UserInputQuestion: {
    header: string;
    question: string;
    mode: string;
    custom: boolean;
    options: { label: string; description: string | null }[];
  };
  GoalView: GoalView;
  ProjectFileRef: ProjectFileRef;
}

export type RecordOf<K extends string> = K extends keyof Records ? Records[K] : unknown;
export type ResultOf<K extends string> = K extends keyof Results ? Results[K] : unknown;
export type EventRecordOf<K extends string> = K extends keyof EventRecords ? EventRecords[K] : unknown;
