import { t, type TextKey } from "../i18n";
import type { RiskBadge, SessionContinuityCandidate } from "../ipc/types";
import {
  chooseCandidate,
  chosenCandidate,
  closeContinuity,
  continueHere,
  continuity,
  filterCandidates,
  handOff,
  loadCandidates,
  previewContinuation,
  setQuery,
  type ContinuityState,
  type Progress,
} from "../state/continuity";
import { defaultChoice, providersConfig } from "../state/providers";
import { useSignal } from "../state/signal";
import { relativeTime } from "./format";

const badgeText: Record<RiskBadge, TextKey> = {
  stale: "badgeStale",
  large: "badgeLarge",
  has_subagents: "badgeSubagents",
  unknown_project: "badgeUnknownProject",
};

const stageText: Record<Progress["stage"], TextKey> = {
  collecting: "progressCollecting",
  generating: "progressGenerating",
  retrying: "progressRetrying",
};

function Badges({ badges }: { badges: RiskBadge[] }) {
  if (!badges.length) return null;
  return (
    <span class="risk-badges">
      {badges.map((badge) => (
        <span key={badge} class={`badge risk-${badge}`} data-badge={badge}>
          {t(badgeText[badge])}
        </span>
      ))}
    </span>
  );
}

function CandidateRow({ candidate, chosen }: { candidate: SessionContinuityCandidate; chosen: boolean }) {
  return (
    <button class={`candidate${chosen ? " chosen" : ""}`} data-candidate-id={candidate.id} data-tool={candidate.sourceRef.tool} onClick={() => void chooseCandidate(candidate.id)}>
      <span class="candidate-title">{candidate.displayTitle}</span>
      <span class="candidate-meta">
        <span class="candidate-tool">{candidate.toolLabel}</span>
        {candidate.projectHint && <span class="candidate-project">{candidate.projectHint}</span>}
        {candidate.updatedMs !== null && candidate.displayTitleSource !== "projectTime" && <span class="candidate-time">{relativeTime(candidate.updatedMs)}</span>}
      </span>
      <Badges badges={candidate.riskBadges} />
    </button>
  );
}

function ProgressLine({ progress, state }: { progress: Progress | undefined; state: ContinuityState }) {
  if (state.working === "handoff") return <div class="continuity-progress" data-testid="continuity-progress">{t("handoffWorking")}</div>;
  if (!state.working) return null;
  return (
    <div class="continuity-progress" data-testid="continuity-progress" data-stage={progress?.stage ?? "collecting"}>
      <div>{t(stageText[progress?.stage ?? "collecting"])}</div>
      {progress?.text && <pre class="progress-text">{progress.text.slice(-600)}</pre>}
    </div>
  );
}

function List({ title, items, testId }: { title: TextKey; items: string[]; testId: string }) {
  if (!items.length) return null;
  return (
    <div class="preview-list" data-testid={testId}>
      <strong>{t(title)}</strong>
      <ul>
        {items.map((item, index) => (
          <li key={index}>{item}</li>
        ))}
      </ul>
    </div>
  );
}

function Detail({ state, candidate }: { state: ContinuityState; candidate: SessionContinuityCandidate }) {
  const choice = defaultChoice(useSignal(providersConfig));
  const busy = state.working !== null;
  return (
    <section class="continuity-detail" data-testid="continuity-detail" data-candidate-id={candidate.id}>
      <header>
        <h2>{candidate.displayTitle}</h2>
        <div class="candidate-meta">
          <span>{candidate.toolLabel}</span>
          {candidate.projectHint && <span>{candidate.projectHint}</span>}
          {candidate.wireLines !== null && <span>{t("continuityMessages", { n: candidate.wireLines })}</span>}
        </div>
        <Badges badges={candidate.riskBadges} />
      </header>
      <div class="muted small">{choice ? t("continuityModel", { model: `${choice.provider} / ${choice.model}` }) : t("continuityNoModel")}</div>
      <div class="card-actions">
        <button class="primary" data-action="continue-here" disabled={busy} onClick={() => void continueHere()}>
          {t("continuityHere")}
        </button>
        <button class="secondary" data-action="preview-continuation" disabled={busy} onClick={() => void previewContinuation()}>
          {t("continuityPreview")}
        </button>
        <button class="secondary" data-action="hand-off" disabled={busy} onClick={() => void handOff()}>
          {t("handOff")}
        </button>
      </div>
      <ProgressLine progress={state.progress[candidate.id]} state={state} />
      {state.handoff && state.handoffFor === candidate.id && (
        <div class="handoff-result" data-testid="handoff-result">
          {t("handoffWritten", { path: state.handoff.path })}
        </div>
      )}
      {state.preview && state.preview.candidateId === candidate.id && (
        <div class="continuity-preview" data-testid="continuity-preview">
          <strong>{t("previewSummary")}</strong>
          <p>{state.preview.summary}</p>
          <List title="previewNextSteps" items={state.preview.nextSteps} testId="preview-next-steps" />
          <List title="previewUnresolved" items={state.preview.unresolvedItems} testId="preview-unresolved" />
          <List title="previewRisks" items={state.preview.riskNotes} testId="preview-risks" />
        </div>
      )}
      <div class="continuity-tail" data-testid="continuity-tail">
        <strong>{t("continuityTail")}</strong>
        {state.tail?.truncatedHead && <div class="muted small">{t("continuityTailCut", { n: state.tail.totalMessages ?? "" })}</div>}
        {state.tail?.segments.map((segment, index) => (
          <div key={index} class={`tail-segment role-${segment.role}`} data-role={segment.role}>
            <span class="tail-role">{segment.role === "user" ? t("roleUser") : t("roleAssistant")}</span>
            <div class="tail-text">{segment.text}</div>
          </div>
        ))}
      </div>
    </section>
  );
}

// The sessions of other coding agents on this machine: the list with its filter on the left, the
// chosen one's latest messages and actions on the right.
export function ContinuityView() {
  const state = useSignal(continuity);
  const shown = filterCandidates(state.candidates, state.query);
  const candidate = chosenCandidate(state);
  return (
    <div class="continuity" data-testid="continuity" data-loading={state.loading}>
      <header class="continuity-head">
        <h1>{t("continuityTitle")}</h1>
        <button class="link" data-action="refresh-candidates" onClick={() => void loadCandidates()}>
          {t("continuityRefresh")}
        </button>
        <button class="link" data-action="back" onClick={closeContinuity}>
          {t("continuityBack")}
        </button>
      </header>
      <p class="muted">{t("continuityIntro")}</p>
      <div class="continuity-body">
        <div class="candidates">
          <input
            type="search"
            value={state.query}
            placeholder={t("continuitySearch")}
            aria-label={t("continuitySearch")}
            onInput={(event) => setQuery((event.target as HTMLInputElement).value)}
          />
          {!state.loading && shown.length === 0 && (
            <div class="muted small" data-testid="continuity-empty">
              {t(state.candidates.length === 0 ? "continuityEmpty" : "continuityNoMatch")}
            </div>
          )}
          {state.loading && <div class="muted small">{t("loading")}</div>}
          {shown.map((c) => (
            <CandidateRow key={c.id} candidate={c} chosen={c.id === state.chosen} />
          ))}
        </div>
        {candidate ? <Detail state={state} candidate={candidate} /> : <div class="diff-empty">{t("continuityChoose")}</div>}
      </div>
    </div>
  );
}
