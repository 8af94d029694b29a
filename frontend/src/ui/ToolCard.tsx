import { useState } from "preact/hooks";
import { readCodeView, readElision, type CodeView, type Elision, type GraphNode, type Severity } from "../chat/codeintel";
import { toolLabel, type ToolCallView } from "../chat/reducer";
import { t, type TextKey } from "../i18n";
import { answerApproval } from "../state/app";
import { CopyButton } from "./CopyButton";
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

const severityText: Record<Severity, TextKey> = {
  error: "severityError",
  warning: "severityWarning",
  info: "severityInfo",
  hint: "severityHint",
};

function Node({ node }: { node: GraphNode }) {
  return (
    <>
      <span class="code-name">{node.name}</span>
      <span class="code-kind">{node.kind}</span>
      <span class="code-file">{node.file}</span>
    </>
  );
}

// A code-intelligence answer laid out: symbols as a table, callers and callees as an indented
// tree, a call chain as steps, diagnostics and references as rows with their places.
function CodeResult({ view, elision }: { view: CodeView; elision: Elision | null }) {
  return (
    <>
      {elision && (
        <div class="muted small" data-testid="output-elided">
          {t("codeElided", { n: elision.bytes, total: elision.total })}
        </div>
      )}
      <CodeRows view={view} />
    </>
  );
}

function CodeRows({ view }: { view: CodeView }) {
  switch (view.kind) {
    case "symbols":
      return (
        <div class="code-view" data-view="symbols">
          <div class="code-title">{t("codeSymbols", { file: view.file, n: view.total })}</div>
          <table class="code-symbols">
            <tbody>
              {view.symbols.map((symbol, index) => (
                <tr key={index} data-symbol={symbol.name}>
                  <td class="code-lines">
                    {symbol.start}-{symbol.end}
                  </td>
                  <td class="code-name">{symbol.name}</td>
                  <td class="code-kind">{symbol.kind}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    case "graph":
      return (
        <div class="code-view" data-view="graph">
          {view.groups.map((group, index) => (
            <div key={index} class="code-group">
              <div class="code-title">{t(view.direction === "callers" ? "codeCallers" : "codeCallees", { name: group.root.name })}</div>
              <div class="code-row root">
                <Node node={group.root} />
              </div>
              {group.reached.length === 0 && <div class="muted small">{t("codeNoneReached")}</div>}
              {group.reached.map((node, n) => (
                <div key={n} class="code-row" data-depth={node.depth} style={{ paddingLeft: `${node.depth * 16}px` }}>
                  <span class="code-arrow">{view.direction === "callers" ? "←" : "→"}</span>
                  <Node node={node} />
                </div>
              ))}
            </div>
          ))}
        </div>
      );
    case "chain":
      return (
        <div class="code-view" data-view="chain">
          <div class="code-title">{t("codeChain", { from: view.from, to: view.to })}</div>
          {view.steps.length === 0 && <div class="muted small">{t("codeNoChain")}</div>}
          <ol class="code-chain">
            {view.steps.map((step, index) => (
              <li key={index} class="code-row">
                <Node node={step} />
              </li>
            ))}
          </ol>
        </div>
      );
    case "diagnostics":
      return (
        <div class="code-view" data-view="diagnostics">
          <div class="code-title">{t("codeDiagnostics", { n: view.total })}</div>
          {view.rows.map((row, index) => (
            <div key={index} class={`code-row diagnostic severity-${row.severity}`} data-severity={row.severity}>
              <span class={`severity ${row.severity}`}>{t(severityText[row.severity])}</span>
              <span class="code-file">
                {row.file}:{row.line}:{row.column}
              </span>
              <span class="diagnostic-message">{row.message}</span>
              {row.source && <span class="code-kind">{row.source}</span>}
            </div>
          ))}
          {view.omitted > 0 && <div class="muted small">{t("codeOmitted", { n: view.omitted })}</div>}
        </div>
      );
    case "references":
      return (
        <div class="code-view" data-view="references">
          <div class="code-title">{t("codeReferences", { symbol: view.symbol, n: view.rows.length })}</div>
          {view.rows.map((row, index) => (
            <div key={index} class="code-row reference">
              <span class="code-file">
                {row.file}:{row.line}
              </span>
              <code class="reference-text">{row.text}</code>
            </div>
          ))}
          {view.capped !== null && (
            <div class="muted small" data-testid="references-capped">
              {t("codeReferencesCapped", { n: view.capped })}
            </div>
          )}
        </div>
      );
  }
}

function Body({ tool, args }: { tool: ToolCallView; args: Record<string, unknown> | null }) {
  const output = tool.output;
  const code = tool.status === "succeeded" ? readCodeView(tool.name, output) : null;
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
            {output !== "" && <CopyButton text={() => output} label="copyOutput" action="copy-output" />}
          </div>
          {code ? (
            <>
              <CodeResult view={code} elision={readElision(output)} />
              <details class="raw-output">
                <summary>{t("rawOutput")}</summary>
                <pre class="mono output">{output}</pre>
              </details>
            </>
          ) : (
            <pre class={`mono output${tool.status === "failed" ? " failed" : ""}`}>{output || t("noOutput")}</pre>
          )}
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
        <span class="tool-name" title={tool.mcp ? tool.name : undefined}>
          {toolLabel(tool)}
        </span>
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
