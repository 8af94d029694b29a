import { t } from "../i18n";
import type { SessionMeta } from "../ipc/types";
import { enterPlanMode, leavePlanMode } from "../state/goal";

// Plan mode in the session header: the way in, and while the session plans, what it is doing and
// the way out. A finished plan is carried out after leaving plan mode ("开始执行"), with the next
// message.
export function PlanBar({ session }: { session: SessionMeta }) {
  if (session.permission_mode !== "plan") {
    return (
      <button class="link small-action plan-enter" data-action="enter-plan" onClick={() => void enterPlanMode(session)}>
        {t("planEnter")}
      </button>
    );
  }
  const ready = session.plan_ready === true;
  return (
    <div class={`plan-bar${ready ? " ready" : ""}`} data-testid="plan-bar" data-plan-ready={String(ready)} role="status">
      <span class="plan-text">{ready ? t("planReady") : t("planActive")}</span>
      {ready ? (
        <button class="primary" data-action="execute-plan" onClick={() => void leavePlanMode()}>
          {t("planExecute")}
        </button>
      ) : (
        <button class="secondary" data-action="leave-plan" onClick={() => void leavePlanMode()}>
          {t("planLeave")}
        </button>
      )}
    </div>
  );
}
