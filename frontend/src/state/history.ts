// A folder's git history as the changes view shows it (the latest commits, read when the user
// opens it), and making a folder that is not a repository into one.
import { errorText, invoke } from "../ipc/client";
import type { GitCommitItem } from "../ipc/capabilityTypes";
import { changes, loadChanges, type ChangesTarget } from "./changes";
import { signal } from "./signal";

// The shell gives at most this many commits.
export const kHistoryLimit = 50;

export interface HistoryState {
  workingDir: string;
  loading: boolean;
  commits: GitCommitItem[];
  error: string | null;
}

export const history = signal<HistoryState | null>(null);
// Why the last "make this a repository" was refused, by folder.
export const initError = signal<{ workingDir: string; error: string } | null>(null);

export async function showHistory(workingDir: string): Promise<void> {
  history.set({ workingDir, loading: true, commits: [], error: null });
  const done = (change: Partial<HistoryState>) => {
    if (history.get()?.workingDir === workingDir) history.set({ workingDir, loading: false, commits: [], error: null, ...change });
  };
  try {
    done({ commits: await invoke("git_list_commits", { workingDir, limit: kHistoryLimit }) });
  } catch (error) {
    done({ error: errorText(error) });
  }
}

export function hideHistory(): void {
  history.set(null);
}

export async function initRepository(target: ChangesTarget): Promise<void> {
  initError.set(null);
  try {
    await invoke("git_init_repo", { sessionId: target.sessionId ?? undefined, workingDir: target.workingDir });
  } catch (error) {
    initError.set({ workingDir: target.workingDir, error: errorText(error) });
    return;
  }
  if (changes.get()?.target.workingDir === target.workingDir) await loadChanges(target);
}
