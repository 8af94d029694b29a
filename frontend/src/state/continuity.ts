// The sessions of other coding agents on this machine, as the continuity view shows them: the
// candidates with their risk badges, the last messages of the one chosen, and the two things a
// user does with one: continue it here (a new session of ours that starts from its brief) or write
// a handoff package of it into a folder.
//
// Making a continuation's brief asks a model; while it works the shell sends
// "session-continuity://progress" events ({candidateId, stage, text}) that `progressReducer`
// folds into what the view shows of that candidate.
import { invoke, invokePlugin, listen } from "../ipc/client";
import type { ContinuityTailPreview, SessionContinuityCandidate, SessionContinuityPreview, SessionHandoffConfig, SessionHandoffResult } from "../ipc/types";
import { defaultChoice, providersConfig } from "./providers";
import { refresh, report, selectSession } from "./app";
import { showNotice } from "./notices";
import { loadProviders, view } from "./settings";
import { signal } from "./signal";
import { t } from "../i18n";

export type ProgressStage = "collecting" | "generating" | "retrying";

// What a candidate's generation has shown so far: the latest stage and the text streamed.
export interface Progress {
  stage: ProgressStage;
  text: string;
}

export type Work = "preview" | "continue" | "handoff";

export interface ContinuityState {
  loading: boolean;
  candidates: SessionContinuityCandidate[];
  query: string;
  chosen: string | null;
  tail: ContinuityTailPreview | null;
  preview: SessionContinuityPreview | null;
  // The command running for the chosen candidate, if any.
  working: Work | null;
  progress: Record<string, Progress>;
  // The package last written, and the candidate it was written for.
  handoff: SessionHandoffResult | null;
  handoffFor: string | null;
  // The tools whose sessions a handoff package can be written from, and how writing one is billed.
  handoffConfig: SessionHandoffConfig | null;
}

export const emptyContinuity: ContinuityState = {
  loading: false,
  candidates: [],
  query: "",
  chosen: null,
  tail: null,
  preview: null,
  working: null,
  progress: {},
  handoff: null,
  handoffFor: null,
  handoffConfig: null,
};

export const continuity = signal<ContinuityState>(emptyContinuity);

const stages: readonly string[] = ["collecting", "generating", "retrying"];

// The progress after one event: "collecting" and "retrying" start the text anew, "generating"
// adds its piece to what streamed before. A malformed event changes nothing.
export function progressReducer(progress: Record<string, Progress>, payload: unknown): Record<string, Progress> {
  if (!payload || typeof payload !== "object") return progress;
  const { candidateId, stage, text } = payload as Record<string, unknown>;
  if (typeof candidateId !== "string" || typeof stage !== "string" || !stages.includes(stage)) return progress;
  const before = progress[candidateId];
  const piece = typeof text === "string" ? text : "";
  const shown = stage === "generating" ? (before?.text ?? "") + piece : "";
  return { ...progress, [candidateId]: { stage: stage as ProgressStage, text: shown } };
}

// The candidates whose title, tool, project or first prompt holds every word of `query`.
export function filterCandidates(candidates: SessionContinuityCandidate[], query: string): SessionContinuityCandidate[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return candidates;
  return candidates.filter((c) => {
    const haystack = [c.displayTitle, c.title ?? "", c.toolLabel, c.projectHint ?? "", c.model ?? ""].join("\n").toLowerCase();
    return words.every((word) => haystack.includes(word));
  });
}

export function chosenCandidate(state: ContinuityState): SessionContinuityCandidate | null {
  return state.candidates.find((c) => c.id === state.chosen) ?? null;
}

function change(update: (state: ContinuityState) => ContinuityState): void {
  continuity.set(update(continuity.get()));
}

// The model that writes a brief or a package: the default provider's first model; without one the
// shell answers why none can be used.
function modelHints(): { modelHint?: string; providerHint?: string } {
  const choice = defaultChoice(providersConfig.get());
  return choice ? { modelHint: choice.model, providerHint: choice.provider } : {};
}

export async function loadCandidates(): Promise<void> {
  change((s) => ({ ...s, loading: true }));
  try {
    const candidates = await invoke("session_continuity_candidates", { filter: {} });
    change((s) => ({ ...s, loading: false, candidates, chosen: candidates.some((c) => c.id === s.chosen) ? s.chosen : null }));
    void improveTitles(candidates);
  } catch (error) {
    change((s) => ({ ...s, loading: false }));
    report(error, null);
  }
}

async function loadHandoffConfig(): Promise<void> {
  if (continuity.get().handoffConfig) return;
  try {
    const handoffConfig = await invoke("session_handoff_config", {});
    change((s) => ({ ...s, handoffConfig }));
  } catch (error) {
    report(error, null);
  }
}

// Whether a handoff package can be written from the candidate's tool; true until the shell has
// said which tools it reads.
export function handoffSupported(state: ContinuityState, candidate: SessionContinuityCandidate): boolean {
  return !state.handoffConfig || state.handoffConfig.supported_tools.includes(candidate.sourceRef.tool);
}

// The list names a session without a title of its own by its project and time; the shell then
// reads the first prompts of those and answers titles made from them, which replace the names.
async function improveTitles(listed: SessionContinuityCandidate[]): Promise<void> {
  const requests = listed.filter((c) => c.displayTitleSource !== "title");
  if (!requests.length) return;
  try {
    const titles = new Map((await invoke("session_continuity_display_titles", { requests })).map((answer) => [answer.candidateId, answer]));
    change((s) => ({
      ...s,
      candidates: s.candidates.map((c) => {
        const better = titles.get(c.id);
        return better ? { ...c, displayTitle: better.displayTitle, displayTitleSource: better.displayTitleSource } : c;
      }),
    }));
  } catch {
    // The names listed stand.
  }
}

export function openContinuity(): void {
  view.set("continuity");
  // The model that would write a brief is the default provider's, as the shell has it now.
  void loadProviders();
  void loadCandidates();
  void loadHandoffConfig();
}

// Back to the chat, when the continuity view is shown (opening a session leaves it).
export function closeContinuity(): void {
  if (view.get() === "continuity") view.set("chat");
}

export function setQuery(query: string): void {
  change((s) => ({ ...s, query }));
}

// Shows the candidate's last messages; a newer choice overtakes an answer still on its way.
export async function chooseCandidate(id: string): Promise<void> {
  change((s) => ({ ...s, chosen: id, tail: null, preview: null, handoff: null }));
  const candidate = chosenCandidate(continuity.get());
  if (!candidate) return;
  if (candidate.wireLines === null) void measure(candidate);
  try {
    const tail = await invoke("session_continuity_tail_preview", { sourceRef: candidate.sourceRef });
    if (continuity.get().chosen === id) change((s) => ({ ...s, tail }));
  } catch (error) {
    if (continuity.get().chosen === id) report(error, null);
  }
}

// A session file is listed without counting its lines; the count is asked when it is chosen. One
// that cannot be measured keeps its size unknown, as listed.
async function measure(candidate: SessionContinuityCandidate): Promise<void> {
  try {
    const { wireLines, wireBytes } = await invoke("session_continuity_wire_stats", { sourceRef: candidate.sourceRef });
    change((s) => ({ ...s, candidates: s.candidates.map((c) => (c.id === candidate.id ? { ...c, wireLines, wireBytes } : c)) }));
  } catch {
    // The listing's figures stand.
  }
}

// Runs one command for the chosen candidate, one at a time.
async function work<T>(kind: Work, run: (candidate: SessionContinuityCandidate) => Promise<T>): Promise<T | null> {
  const state = continuity.get();
  const candidate = chosenCandidate(state);
  if (!candidate || state.working) return null;
  // A new generation's progress starts empty.
  change((s) => {
    const progress = { ...s.progress };
    delete progress[candidate.id];
    return { ...s, working: kind, progress };
  });
  try {
    return await run(candidate);
  } catch (error) {
    report(error, null);
    return null;
  } finally {
    change((s) => ({ ...s, working: null }));
  }
}

// What a continuation would carry over, shown before the user commits.
export async function previewContinuation(): Promise<void> {
  const preview = await work("preview", (c) => invoke("session_continuity_preview", { sourceRef: c.sourceRef, ...modelHints() }));
  if (preview) change((s) => ({ ...s, preview }));
}

// Continues the chosen session here: the new session opens with the brief as its first turn.
export async function continueHere(): Promise<boolean> {
  const started = await work("continue", (c) => invoke("session_continuity_start", { sourceRef: c.sourceRef, ...modelHints() }));
  if (!started) return false;
  await refresh();
  try {
    const session = await invoke("session_load", { workingDir: started.workingDir, sessionId: started.sessionId });
    view.set("chat");
    await selectSession(session);
  } catch (error) {
    report(error, null);
  }
  return true;
}

// Writes a handoff package of the chosen session into a folder the user picks.
export async function handOff(): Promise<void> {
  let outDir: unknown;
  try {
    outDir = await invokePlugin("plugin:dialog|open", { options: { directory: true, multiple: false, title: t("handoffFolderTitle") } });
  } catch (error) {
    report(error, null);
    return;
  }
  if (typeof outDir !== "string" || !outDir) return;
  const { modelHint, providerHint } = modelHints();
  let writtenFor: string | null = null;
  const result = await work("handoff", (c) => {
    writtenFor = c.id;
    return invoke("session_handoff_generate", { sourceRef: c.sourceRef, outDir: outDir as string, model: modelHint, provider: providerHint });
  });
  if (!result) return;
  change((s) => ({ ...s, handoff: result, handoffFor: writtenFor }));
  showNotice(t("handoffWritten", { path: result.path }), null);
}

export function startContinuity(): void {
  listen("session-continuity://progress", (payload) => change((s) => ({ ...s, progress: progressReducer(s.progress, payload) })));
}
