// The answers of the code-intelligence and diagnostics tools read back into rows a tool card can
// lay out: a file's symbols with their line ranges, the callers or callees of a symbol by depth,
// a call chain step by step, diagnostics by severity and the references of a symbol. The tools
// answer the model in plain text; an answer of another shape (an error, "not found") reads as
// null and the card shows the text as it is.

export interface SymbolRow {
  name: string;
  kind: string;
  start: number;
  end: number;
}

export interface GraphNode {
  name: string;
  kind: string;
  file: string;
}

export interface GraphGroup {
  root: GraphNode;
  // Reached symbols with their depth (1 for a direct caller or callee).
  reached: (GraphNode & { depth: number })[];
}

export type Severity = "error" | "warning" | "info" | "hint";

export interface DiagnosticRow {
  file: string;
  line: number;
  column: number;
  severity: Severity;
  message: string;
  source: string | null;
}

export interface ReferenceRow {
  file: string;
  line: number;
  text: string;
}

export type CodeView =
  // `total`: the number of symbols the tool counted, which a cut answer lists only some of.
  | { kind: "symbols"; file: string; total: number; symbols: SymbolRow[] }
  | { kind: "graph"; direction: "callers" | "callees"; groups: GraphGroup[] }
  | { kind: "chain"; from: string; to: string; steps: GraphNode[] }
  | { kind: "diagnostics"; total: number; rows: DiagnosticRow[]; omitted: number }
  // `capped`: the search stopped at that many matches, so there may be more.
  | { kind: "references"; symbol: string; rows: ReferenceRow[]; capped: number | null };

export const codeTools = new Set(["list_symbols", "trace_callers", "trace_callees", "trace_chain", "diagnostics", "find_references"]);

const symbolLine = /^\s*(\d+)-\s*(\d+)\s{2}(.+?)\s{2}\(([^()]+)\)$/;
// A symbol's kind as the graph tools print it: a plain kind ("Function"), or "Other" with the
// definition's node type quoted in parentheses (Other("decorated_definition") for a decorated
// Python function, Other("impl") for a Rust implementation block).
const kindText = String.raw`[A-Z][A-Za-z]*(?:\("(?:[^"\\]|\\.)*"\))?`;
const graphHead = new RegExp(String.raw`^(Callers|Callees) of (.+) \((${kindText})\) in (.+):$`);
const graphEntry = new RegExp(String.raw`^\s*\[depth (\d+)\] (.+?) \((${kindText})\) — (.+)$`);
const chainHead = /^Call chain from '(.*)' to '(.*)' \(\d+ hops\):$/;
const chainStep = new RegExp(String.raw`^\s+(?:→ )?(.+?) \((${kindText})\) — (.+)$`);
// The start of one diagnostic; a message of several lines goes on in the lines after it.
const diagnosticStart = /^(.+?):(\d+):(\d+) \[(ERROR|WARN|INFO|HINT)\] /;
const diagnosticLine = /^(.+?):(\d+):(\d+) \[(ERROR|WARN|INFO|HINT)\] ([\s\S]*?)(?: \(([^()]+)\))?$/;
const severities: Record<string, Severity> = { ERROR: "error", WARN: "warning", INFO: "info", HINT: "hint" };
// "  {file}:{line}: {content}": the file is empty when the search named a single file.
const referenceLine = /^ {2}(.*?):(\d+): (.*)$/;

// The kind as a reader wants it: Other("decorated_definition") reads decorated_definition.
function kindShown(kind: string): string {
  const other = /^Other\("((?:[^"\\]|\\.)*)"\)$/.exec(kind);
  return other ? other[1].replace(/\\(.)/g, "$1") : kind;
}

// The mark the agent's loop puts where it cut the middle out of an answer longer than its cap.
// The cut falls anywhere in a line, so the line before the mark and the line after it are parts
// of lines.
const elisionMark = /^…\[truncated: (\d+) of (\d+) bytes elided by kernel cap\]…$/;

export interface Elision {
  bytes: number;
  total: number;
}

// What was left out of an answer, or null when it came whole.
export function readElision(output: string | null): Elision | null {
  for (const line of (output ?? "").split("\n")) {
    const mark = elisionMark.exec(line);
    if (mark) return { bytes: Number(mark[1]), total: Number(mark[2]) };
  }
  return null;
}

// The whole lines of an answer: without the elision mark and the two parts of lines beside it.
function lines(output: string): string[] {
  const all = output.split("\n").map((line) => line.replace(/\r$/, ""));
  const at = all.findIndex((line) => elisionMark.test(line));
  if (at < 0) return all;
  return [...all.slice(0, Math.max(at - 1, 0)), ...all.slice(at + 2)];
}

function readSymbols(output: string): CodeView | null {
  const [head, ...rest] = lines(output);
  const match = /^Symbols in (.+) \((\d+) total\):$/.exec(head ?? "");
  if (!match) return null;
  const symbols: SymbolRow[] = [];
  for (const line of rest) {
    const row = symbolLine.exec(line);
    if (row) symbols.push({ start: Number(row[1]), end: Number(row[2]), name: row[3], kind: row[4] });
  }
  return symbols.length ? { kind: "symbols", file: match[1], total: Number(match[2]), symbols } : null;
}

function readGraph(output: string): CodeView | null {
  const groups: GraphGroup[] = [];
  let direction: "callers" | "callees" | null = null;
  for (const line of lines(output)) {
    const head = graphHead.exec(line);
    if (head) {
      direction = head[1] === "Callers" ? "callers" : "callees";
      groups.push({ root: { name: head[2], kind: kindShown(head[3]), file: head[4] }, reached: [] });
      continue;
    }
    const entry = graphEntry.exec(line);
    if (entry && groups.length) groups[groups.length - 1].reached.push({ depth: Number(entry[1]), name: entry[2], kind: kindShown(entry[3]), file: entry[4] });
  }
  return direction ? { kind: "graph", direction, groups } : null;
}

function readChain(output: string): CodeView | null {
  const [head, ...rest] = lines(output);
  const match = chainHead.exec(head ?? "");
  if (!match) return null;
  const steps: GraphNode[] = [];
  for (const line of rest) {
    const step = chainStep.exec(line);
    if (step) steps.push({ name: step[1], kind: kindShown(step[2]), file: step[3] });
  }
  return { kind: "chain", from: match[1], to: match[2], steps };
}

function readDiagnostics(output: string): CodeView | null {
  const [head, ...rest] = lines(output);
  const match = /^Found (\d+) diagnostics:$/.exec(head ?? "");
  if (!match) return null;
  // Each diagnostic with the lines of its message that follow its first one.
  const entries: string[] = [];
  let omitted = 0;
  for (const line of rest) {
    const more = /^… (\d+) more omitted$/.exec(line);
    if (more) {
      omitted = Number(more[1]);
      continue;
    }
    if (diagnosticStart.test(line) || !entries.length) entries.push(line);
    else entries[entries.length - 1] += "\n" + line;
  }
  const rows: DiagnosticRow[] = [];
  for (const entry of entries) {
    const row = diagnosticLine.exec(entry);
    if (row) {
      rows.push({ file: row[1], line: Number(row[2]), column: Number(row[3]), severity: severities[row[4]], message: row[5], source: row[6] ?? null });
    }
  }
  return { kind: "diagnostics", total: Number(match[1]), rows, omitted };
}

function readReferences(output: string): CodeView | null {
  const [head, ...rest] = lines(output);
  const match = /^References for '(.*)' in (.*):$/.exec(head ?? "");
  if (!match) return null;
  const rows: ReferenceRow[] = [];
  let capped: number | null = null;
  for (const line of rest) {
    const cap = /^\[Results capped at (\d+) matches\]$/.exec(line);
    if (cap) {
      capped = Number(cap[1]);
      continue;
    }
    const row = referenceLine.exec(line);
    if (row) rows.push({ file: row[1], line: Number(row[2]), text: row[3] });
  }
  return { kind: "references", symbol: match[1], rows, capped };
}

// The structured view of one tool's answer, or null when the answer is of no known shape.
export function readCodeView(tool: string, output: string | null): CodeView | null {
  if (!output) return null;
  switch (tool) {
    case "list_symbols":
      return readSymbols(output);
    case "trace_callers":
    case "trace_callees":
      return readGraph(output);
    case "trace_chain":
      return readChain(output);
    case "diagnostics":
      return readDiagnostics(output);
    case "find_references":
      return readReferences(output);
    default:
      return null;
  }
}
