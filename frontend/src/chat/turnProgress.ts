// What a running turn is doing, as its own line in the conversation says it: the step it is at
// (the tool that runs, the model it waits for, the user's approval or answer) and the time since
// it started, so that a long turn shows it is alive and where it stands.
import { t } from "../i18n";
import type { AssistantItem } from "./reducer";

// The step of `turn` in `phase` (the conversation's phase: "thinking", "calling_tool",
// "waiting_approval"; another or none while the turn starts).
export function turnStep(phase: string | null, turn: AssistantItem): string {
  switch (phase) {
    case "thinking":
      return t("phaseWaitingModel");
    case "waiting_approval":
      // The same phase covers a tool call waiting for approval and a question waiting for an answer.
      return Object.values(turn.tools).some((tool) => tool.status === "awaiting_approval") ? t("phaseApprovalNeeded") : t("phaseWaitingApproval");
    case "calling_tool": {
      // The phase names no step after its calls: once they have all ended, the turn is back with
      // the model until the next call.
      const block = [...turn.blocks].reverse().find((b) => b.kind === "tool" && turn.tools[b.callId]?.status === "running");
      const name = block && block.kind === "tool" ? turn.tools[block.callId].name : "";
      return name ? t("phaseCallingTool", { tool: name }) : t("phaseWaitingModel");
    }
    default:
      return t("turnRunning");
  }
}

const twoDigits = (n: number) => String(n).padStart(2, "0");

// `ms` as a clock reads it: "0:07", "12:30", "1:02:03". The same in both languages.
export function elapsedText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  return hours ? `${hours}:${twoDigits(minutes)}:${twoDigits(seconds)}` : `${minutes}:${twoDigits(seconds)}`;
}
