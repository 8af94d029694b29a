// The records of the settings, project and hosted-service commands the page reads beyond the
// conversation: as the shell writes them (snake_case keys).

import type { SkillInfo } from "./types";

// The web search's key as the settings show it: masked, or none.
export interface WebSearchConfigDto {
  api_key_masked: string | null;
  configured: boolean;
}

// The debug settings (`debug.json`): the update channel and the developer switches.
export interface DebugConfig {
  sign_enabled: boolean;
  sorbel_env: string;
  telemetry_env: string;
  telemetry_sign: boolean;
  updater_channel: string;
  installed_updater_channel: string | null;
  channel_reinstall_pending: boolean;
  channel_switch_app_version: string | null;
  vintrel_market_enabled: boolean;
}

export interface InstalledDto {
  plugin: string;
  marketplace: string;
  plugin_dir: string;
  enabled: boolean;
  version: string | null;
}

// Each entry names a plugin as "name@marketplace".
export interface UpdateAllReport {
  updated: string[];
  failed: string[];
}

export interface GitCheckDto {
  available: boolean;
  version: string | null;
  supports_subdir: boolean;
  download_url: string;
}

export interface GitCommitItem {
  sha: string;
  subject: string;
}

// An existing project whose missing folder may be the folder found at a path.
export interface MovedFolderCandidate {
  project_id: string;
  project_name: string;
  folder_id: string;
  folder_path: string;
  folder_name: string;
  is_primary: boolean;
  matched_by: "git" | "name";
}

// The applications a folder can be opened in.
export type WorkspaceOpenTarget = "vscode" | "cursor" | "trae" | "file_manager" | "terminal" | "iterm2" | "xcode";

export interface OpenTargetInfo {
  value: WorkspaceOpenTarget;
  label: string;
  icon: string | null;
}

export interface DesktopConfig {
  config_path: string;
  open_in_target_preferences: { global: WorkspaceOpenTarget };
}

// The skills found in another coding agent's skill folder.
export interface DiscoverableGroup {
  tool: string;
  path: string;
  skills: SkillInfo[];
}

export interface ProjectFolderUsage {
  folder_id: string;
  path: string;
  session_count: number;
}

// A folder that a project has as its primary folder.
export interface PrimaryClaim {
  path: string;
  project_id: string;
  project_name: string;
  visible: boolean;
}

// A model the hosted service lets a key use.
export interface SorbelModelInfo {
  id: string;
  display_name: string;
  context_len: number | null;
  modalities: string[];
  model_type: string | null;
}

export interface FetchModelsResult {
  ok: boolean;
  status: number | null;
  models: SorbelModelInfo[];
  message: string;
}

// A model of the hosted service's public catalogue.
export interface CatalogEntry {
  id: string;
  name: string | null;
  desc: string | null;
  publish_time: string | null;
  tags: string[];
  context_len: number | null;
  max_tokens: number | null;
  vendor: string | null;
  icon: string | null;
}

export interface SorbelBaseUrls {
  api: string;
  coding: string;
}

export interface StaleModels {
  free: boolean;
  team: boolean;
  pros: string[];
}

// One plugin of a capability's plan and its state when the plan was made.
export interface ResolvedDependency {
  kind: "capability" | "plugin" | "provider";
  marketplace: string;
  plugin: string;
  capability: string | null;
  version?: string;
  optional?: boolean;
  status: "satisfied" | "pending_install" | "pending_enable" | "install_failed" | "enable_failed" | "verify_failed";
  failure_reason?: string;
}

// What adding a capability would install or switch on, the provider first.
export interface ResolvedCapability {
  capability_id: string;
  provider_marketplace: string;
  provider_plugin: string;
  dependencies: ResolvedDependency[];
  errors: string[];
}

// The size of another agent's session, measured when it is chosen.
export interface ContinuityWireStats {
  wireLines: number | null;
  wireBytes: number;
}

// A better title for a listed session of another agent, from its first prompt.
export interface SessionContinuityDisplayTitle {
  candidateId: string;
  displayTitle: string;
  displayTitleSource: "title" | "projectTime" | "unnamed" | "firstPrompt";
}

// One folder a session's agent may work in.
export interface ProjectRoot {
  folder_id: string;
  path: string;
  name: string;
  available: boolean;
  is_task_root: boolean;
  is_git_repo: boolean;
}

// The folders a session's agent works in: its own first, then the project's other folders.
export interface ProjectScope {
  project_id: string;
  task_root: string;
  source_dir: string | null;
  accessible_roots: ProjectRoot[];
  revision: number;
  task_root_detached: boolean;
}

export interface CapabilityResults {
  FetchModelsResult: FetchModelsResult;
  CatalogEntry: CatalogEntry;
  SorbelBaseUrls: SorbelBaseUrls;
  StaleModels: StaleModels;
  ProjectFolderUsage: ProjectFolderUsage;
  PrimaryClaim: PrimaryClaim;
  DiscoverableGroup: DiscoverableGroup;
  WebSearchConfigDto: WebSearchConfigDto;
  DebugConfig: DebugConfig;
  InstalledDto: InstalledDto;
  UpdateAllReport: UpdateAllReport;
  GitCheckDto: GitCheckDto;
  GitCommitItem: GitCommitItem;
  MovedFolderCandidate: MovedFolderCandidate;
  OpenTargetInfo: OpenTargetInfo;
  DesktopConfig: DesktopConfig;
  ResolvedCapability: ResolvedCapability;
  ContinuityWireStats: ContinuityWireStats;
  SessionContinuityDisplayTitle: SessionContinuityDisplayTitle;
  ProjectScope: ProjectScope;
}
