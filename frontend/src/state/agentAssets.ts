// The agent-assets inventory of the settings page: what the AI coding tools on this machine keep
// (sessions, skills, commands, configuration files), the fact sentences drawn from it, and the
// usage profile a model writes from those facts. The last scan and profile come from the cache
// file; a scan replaces the snapshot; generating sends the snapshot and the user's own words.
//
//   await loadAgentAssets();   // the cached snapshot and profile, if any
//   await scanAgentAssets();
//   await generateProfile("I prefer small commits");
import { errorText, invoke } from "../ipc/client";
import { signal } from "./signal";

export interface AssetKindStat {
  files: number;
  bytes: number;
  lines: number;
  line_unknown_files: number;
}

export interface ToolAssets {
  tool: string;
  display_name: string;
  home_dir: string;
  installed: boolean;
  inventory: { sessions: AssetKindStat; skills: AssetKindStat; commands: AssetKindStat; configs: AssetKindStat };
  session_note: string | null;
  [key: string]: unknown;
}

export interface AgentAssetsSnapshot {
  scanned_at_ms: number;
  cancelled: boolean;
  tools: ToolAssets[];
  facts: { id: string; text: string }[];
  asset_refs: unknown[];
}

export interface AgentProfile {
  markdown: string;
  model: string;
  note: string | null;
  generated_at_ms: number | null;
}

export interface AgentAssetsState {
  snapshot: AgentAssetsSnapshot | null;
  profile: AgentProfile | null;
  scanning: boolean;
  generating: boolean;
  // The last refused scan or cache read, and the last failed generation, each shown by its part.
  scanError: string | null;
  profileError: string | null;
}

const empty: AgentAssetsState = { snapshot: null, profile: null, scanning: false, generating: false, scanError: null, profileError: null };
export const agentAssets = signal<AgentAssetsState>(empty);

function change(next: Partial<AgentAssetsState>): void {
  agentAssets.set({ ...agentAssets.get(), ...next });
}

export async function loadAgentAssets(): Promise<void> {
  try {
    const cache = (await invoke("agent_assets_load_cache", {})) as {
      snapshot: AgentAssetsSnapshot;
      profile: { markdown: string; model: string; generated_at_ms: number } | null;
    } | null;
    // A scan or a profile that finished meanwhile is newer than the cache.
    const now = agentAssets.get();
    if (!cache) return;
    change({
      snapshot: now.snapshot ?? cache.snapshot,
      profile: now.profile ?? (cache.profile ? { ...cache.profile, note: null } : null),
    });
  } catch (error) {
    change({ scanError: errorText(error) });
  }
}

export async function scanAgentAssets(): Promise<void> {
  if (agentAssets.get().scanning) return;
  change({ scanning: true, scanError: null });
  try {
    const snapshot = (await invoke("agent_assets_scan", {})) as AgentAssetsSnapshot;
    change({ snapshot, scanning: false });
  } catch (error) {
    change({ scanning: false, scanError: errorText(error) });
  }
}

// The installed tools first (in the scan's order), then the others.
export function toolsInOrder(snapshot: AgentAssetsSnapshot): ToolAssets[] {
  return [...snapshot.tools.filter((tool) => tool.installed), ...snapshot.tools.filter((tool) => !tool.installed)];
}

export async function generateProfile(preference: string): Promise<void> {
  const state = agentAssets.get();
  if (state.generating || !state.snapshot) return;
  change({ generating: true, profileError: null });
  try {
    const result = (await invoke("agent_assets_generate_profile", {
      statsJson: JSON.stringify(state.snapshot),
      preference: preference.trim() ? preference : undefined,
    })) as { markdown: string; model: string; note: string | null };
    change({ generating: false, profile: { markdown: result.markdown, model: result.model, note: result.note ?? null, generated_at_ms: Date.now() } });
  } catch (error) {
    // The profile shown before stays.
    change({ generating: false, profileError: errorText(error) });
  }
}
