import { t } from "../i18n";
import type { ConversationState } from "../chat/reducer";
import { compaction, compactOpenSession, gaugeAdvice, gaugeHint, lastContext } from "../state/compact";
import { useSignal } from "../state/signal";

// How full the model's context is, and the compaction that frees it: the button stands out when a
// compaction would help.
export function ContextGauge({ sessionId, conversation }: { sessionId: string; conversation: ConversationState }) {
  const running = useSignal(compaction);
  const advice = gaugeAdvice(lastContext(conversation));
  const working = running?.sessionId === sessionId;
  const hint = working ? t("compactRunning") : gaugeHint(advice);
  return (
    <div class={`context-gauge${advice.helps ? " helps" : ""}`} data-testid="context-gauge" data-helps={advice.helps} data-percent={advice.percent ?? ""} title={hint}>
      <span class="gauge-bar" aria-hidden="true">
        <span class="gauge-fill" style={{ width: `${advice.percent ?? 0}%` }} />
      </span>
      <span class="gauge-text">{advice.percent === null ? t("compactGaugeEmpty") : t("compactGauge", { percent: advice.percent })}</span>
      <button
        class={advice.helps ? "primary head-action" : "secondary head-action"}
        data-action="compact"
        aria-label={`${t("compactAction")}: ${hint}`}
        disabled={working || conversation.items.length === 0}
        onClick={() => void compactOpenSession()}
      >
        {working ? t("compactRunning") : t("compactAction")}
      </button>
    </div>
  );
}
