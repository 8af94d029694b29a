import { useState } from "preact/hooks";
import type { ToolCallView } from "../chat/reducer";
import { t, type TextKey } from "../i18n";
import { answerApproval } from "../state/app";
import { duration, lineDiff, parseArguments } from "./format";

const statusText: Record<ToolCallView["status"], TextKey> = {
  streaming: "toolStreaming",
  running: "toolRunning",
  awaiting_approval: "toolAwaitingApproval",
  succeeded: "toolSucceeded",
  failed: "toolFailed",
};

function text(args: Record<string, unknown> | null, key: string): string | null {
  const value = args?.[key];
  return typeof value === "string" ? value : null;
}

// One line that says what the call does, shown in the card's head.
function summary(args: Record<string, unknown> | null): string {
  return (
    text(args, "command") ??
    text(args, "file_path") ??
    text(args, "path") ??
    text(args, "pattern") ??
    text(args, "query") ??
    text(args, "url") ??
    ""
  );
}

function Diff({ before, after }: { before: string; after: string }) {
  return (
    <pre class="diff">
      {lineDiff(before, after).map((line, index) => (
        <div key={index} class={line.sign === "+" ? "add" : line.sign === "-" ? "del" : "ctx"}>
          <span class="sign">{line.sign}</span>
          {line.text}
        </div>
      ))}
    </pre>
  );
}

function Body({ tool, args }: { tool: ToolCallView; args: Record<string, unknown> | null }) {
  const output = tool.output;
  const oldText = text(args, "old_string");
  const newText = text(args, "new_string");
  const content = text(args, "content");
  let input;
  if (oldText !== null && newText !== null) {
    input = <Diff before={oldText} after={newText} />;
  } else if (tool.name === "write_file" && content !== null) {
    input = <Diff before="" after={content} />;
  } else if (tool.name === "bash" && text(args, "command") !== null) {
    input = <pre class="mono command">$ {text(args, "command")}</pre>;
  } else {
    input = <pre class="mono">{args ? JSON.stringify(args, null, 2) : tool.arguments}</pre>;
  }
  return (
    <div class="tool-body">
      <div class="tool-section-label">{t("toolArguments")}</div>
      {input}
      {output !== null && (
        <>
          <div class="tool-section-label">
            {t("toolOutput")}
            {tool.outputIsSummary ? ` ${t("outputSummary")}` : ""}
          </div>
          <pre class={`mono output${tool.status === "failed" ? " failed" : ""}`}>{output || t("noOutput")}</pre>
        </>
      )}
    </div>
  );
}

export function ToolCard({ tool }: { tool: ToolCallView }) {
  const [open, setOpen] = useState(tool.status === "failed" || tool.status === "awaiting_approval");
  const args = parseArguments(tool.arguments);
  return (
    <div class={`tool-card status-${tool.status}`} data-tool={tool.name}>
      <button class="tool-head" onClick={() => setOpen(!open)} aria-expanded={open}>
        <span class={`chevron${open ? " open" : ""}`} aria-hidden="true" />
        <span class="tool-name">{tool.name}</span>
        <span class="tool-summary">{summary(args)}</span>
        {tool.durationMs !== null && <span class="tool-duration">{duration(tool.durationMs)}</span>}
        <span class={`tool-status ${tool.status}`}>{t(statusText[tool.status])}</span>
      </button>
      {(open || tool.status === "awaiting_approval") && <Body tool={tool} args={args} />}
      {tool.status === "awaiting_approval" && (
        <div class="approval" role="group" aria-label={t("approvalTitle")}>
          <div class="approval-title">{t("approvalTitle")}</div>
          {tool.riskNotes && <div class="risk-notes">{tool.riskNotes}</div>}
          <div class="card-actions">
            <button class="primary" data-action="approve" onClick={() => void answerApproval(tool.id, "once")}>
              {t("approve")}
            </button>
            <button class="secondary" data-action="approve-always" onClick={() => void answerApproval(tool.id, "always")}>
              {t("approveAlways")}
            </button>
            <button class="secondary danger" data-action="deny" onClick={() => void answerApproval(tool.id, "deny")}>
              {t("deny")}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
