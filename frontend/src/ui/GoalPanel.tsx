import { useState } from "preact/hooks";
import { t, type TextKey } from "../i18n";
import type { GoalView, SessionMeta } from "../ipc/types";
import { clearGoal, goal, kGoalWindowMs, kGoalWindowRounds, pauseGoal, replaceGoal, resumeGoal, setGoal, setGoalAutoApprove } from "../state/goal";
import { useSignal } from "../state/signal";

const statusText: Record<GoalView["status"], TextKey> = {
  active: "goalStatusActive",
  paused: "goalStatusPaused",
  budget_limited: "goalStatusBudgetLimited",
  complete: "goalStatusComplete",
};

const phaseText: Partial<Record<GoalView["phase"], TextKey>> = {
  running_turn: "goalPhaseRunningTurn",
  evaluating: "goalPhaseEvaluating",
  pausing: "goalPhasePausing",
  replacing: "goalPhaseReplacing",
  clearing: "goalPhaseClearing",
};

const minutes = (ms: number) => t("goalMinutes", { n: Math.floor(ms / 60000) });

// A new goal's objective, or (with `replacing`) the one that replaces the goal's.
function GoalForm({ onDone, replacing }: { onDone: () => void; replacing?: string }) {
  const [objective, setObjective] = useState(replacing ?? "");
  const [sending, setSending] = useState(false);
  const submit = async (event: Event) => {
    event.preventDefault();
    if (!objective.trim() || sending) return;
    setSending(true);
    const taken = replacing === undefined ? await setGoal(objective) : await replaceGoal(objective);
    setSending(false);
    if (taken) onDone();
  };
  return (
    <form class="goal-panel goal-form" onSubmit={(event) => void submit(event)}>
      <textarea
        data-testid="goal-objective"
        aria-label={t("goalObjective")}
        placeholder={t("goalPlaceholder")}
        rows={2}
        value={objective}
        onInput={(event) => setObjective((event.target as HTMLTextAreaElement).value)}
      />
      <div class="card-actions">
        <button type="button" class="secondary" data-action="goal-cancel" onClick={onDone}>
          {t("cancel")}
        </button>
        <button type="submit" class="primary" data-action="goal-submit" disabled={!objective.trim() || sending}>
          {replacing === undefined ? t("goalSet") : t("goalReplace")}
        </button>
      </div>
    </form>
  );
}

function GoalCard({ view }: { view: GoalView }) {
  const [replacing, setReplacing] = useState(false);
  const phase = phaseText[view.phase];
  if (replacing) return <GoalForm replacing={view.objective} onDone={() => setReplacing(false)} />;
  const stopped = view.status === "paused" || view.status === "budget_limited";
  // The shell clears a goal only while its loop is idle; a working goal is paused first.
  return (
    <div class="goal-panel goal-card" data-testid="goal-card" data-status={view.status} data-phase={view.phase}>
      <div class="goal-head">
        <strong>{t("goalTitle")}</strong>
        <span class={`goal-status status-${view.status}`} data-testid="goal-status">
          {t(statusText[view.status])}
        </span>
        {phase && <span class="goal-phase">{t(phase)}</span>}
      </div>
      <div class="goal-objective" data-testid="goal-text">
        {view.objective}
      </div>
      <div class="goal-figures">
        <span data-testid="goal-iterations" data-iteration={view.iteration}>
          {t("goalIterations", { n: view.iteration })}
        </span>
        <span data-testid="goal-budget" data-window-iteration={view.window_iteration}>
          {t("goalBudget", {
            window: view.budget_window,
            rounds: view.window_iteration,
            maxRounds: kGoalWindowRounds,
            time: minutes(view.window_active_elapsed_ms),
            maxTime: minutes(kGoalWindowMs),
          })}
        </span>
        <span>{t("goalTokens", { main: view.main_tokens.toLocaleString(), evaluator: view.evaluator_tokens.toLocaleString() })}</span>
      </div>
      {view.display_reason && (
        <div class="goal-verdict" data-testid="goal-verdict" data-reason-code={view.reason_code ?? ""}>
          {t("goalLastVerdict", { reason: view.raw_reason || view.display_reason })}
        </div>
      )}
      {view.display_stop_reason && (
        <div class="goal-stop" data-testid="goal-stop" data-stop-reason={view.stop_reason ?? ""}>
          {view.display_stop_reason}
        </div>
      )}
      <label class="check">
        <input type="checkbox" data-action="goal-auto-approve" checked={view.auto_approve} onChange={(event) => void setGoalAutoApprove((event.target as HTMLInputElement).checked)} />
        {t("goalAutoApprove")}
      </label>
      <div class="card-actions">
        {view.status !== "complete" && (
          <button class="secondary" data-action="goal-replace" onClick={() => setReplacing(true)}>
            {t("goalReplace")}
          </button>
        )}
        {view.status === "active" && (
          <button class="secondary" data-action="goal-pause" onClick={() => void pauseGoal()}>
            {t("goalPause")}
          </button>
        )}
        {stopped && (
          <button class="primary" data-action="goal-resume" onClick={() => void resumeGoal()}>
            {t("goalResume")}
          </button>
        )}
        {view.phase === "idle" && (
          <button class="secondary" data-action="goal-clear" onClick={() => void clearGoal()}>
            {t("goalClear")}
          </button>
        )}
      </div>
    </div>
  );
}

// The session's goal above the conversation: a small form to set one, then its status, iterations
// and budget as the shell reports them, with pause, resume and clear.
export function GoalPanel({ session }: { session: SessionMeta }) {
  const state = useSignal(goal);
  const [editing, setEditing] = useState(false);
  if (!state || state.sessionId !== session.id) return null;
  if (state.view) return <GoalCard view={state.view} />;
  if (editing) return <GoalForm onDone={() => setEditing(false)} />;
  return (
    <div class="goal-panel goal-none">
      <button class="link small-action" data-action="goal-new" onClick={() => setEditing(true)}>
        {t("goalSet")}
      </button>
    </div>
  );
}
