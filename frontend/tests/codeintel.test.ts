import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { readCodeView } from "../src/chat/codeintel";
import type { ToolCallView } from "../src/chat/reducer";
import { ToolCard } from "../src/ui/ToolCard";

// Answers as the code-intelligence tools write them, and what a tool card reads in them.
describe("code-intelligence answers", () => {
  interface Case {
    name: string;
    tool: string;
    output: string | null;
    view: unknown;
  }
  const cases: Case[] = [
    {
      name: "a file's symbols with their line ranges",
      tool: "list_symbols",
      output: "Symbols in src/cart.ts (2 total):\n\n     3-  10  addItem  (function)\n    12- 140  Cart  (class)\n\n[Use read_symbol to read any symbol's full source.]",
      view: {
        kind: "symbols",
        file: "src/cart.ts",
        symbols: [
          { start: 3, end: 10, name: "addItem", kind: "function" },
          { start: 12, end: 140, name: "Cart", kind: "class" },
        ],
      },
    },
    {
      name: "callers by depth, for each symbol of the name",
      tool: "trace_callers",
      output:
        "Callers of total (function) in src/cart.ts:\n  [depth 1] checkout (function) — src/pay.ts\n    [depth 2] main (function) — src/main.ts\nCallers of total (method) in src/order.ts:\n  (no callers found)\n",
      view: {
        kind: "graph",
        direction: "callers",
        groups: [
          {
            root: { name: "total", kind: "function", file: "src/cart.ts" },
            reached: [
              { depth: 1, name: "checkout", kind: "function", file: "src/pay.ts" },
              { depth: 2, name: "main", kind: "function", file: "src/main.ts" },
            ],
          },
          { root: { name: "total", kind: "method", file: "src/order.ts" }, reached: [] },
        ],
      },
    },
    {
      name: "callees",
      tool: "trace_callees",
      output: "Callees of main (function) in main.go:\n  [depth 1] run (function) — app.go\n",
      view: {
        kind: "graph",
        direction: "callees",
        groups: [{ root: { name: "main", kind: "function", file: "main.go" }, reached: [{ depth: 1, name: "run", kind: "function", file: "app.go" }] }],
      },
    },
    {
      name: "a call chain step by step",
      tool: "trace_chain",
      output: "Call chain from 'main' to 'save' (2 hops):\n  main (function) — main.py\n  → run (function) — app.py\n  → save (method) — db.py\n",
      view: {
        kind: "chain",
        from: "main",
        to: "save",
        steps: [
          { name: "main", kind: "function", file: "main.py" },
          { name: "run", kind: "function", file: "app.py" },
          { name: "save", kind: "method", file: "db.py" },
        ],
      },
    },
    {
      name: "diagnostics by severity, with their source and the count left out",
      tool: "diagnostics",
      output: "Found 3 diagnostics:\nsrc/a.ts:4:7 [ERROR] 2322 Type 'string' is not assignable to type 'number'. (typescript)\nb.py:1:1 [WARN] unused import\n… 1 more omitted",
      view: {
        kind: "diagnostics",
        total: 3,
        omitted: 1,
        rows: [
          { file: "src/a.ts", line: 4, column: 7, severity: "error", message: "2322 Type 'string' is not assignable to type 'number'.", source: "typescript" },
          { file: "b.py", line: 1, column: 1, severity: "warning", message: "unused import", source: null },
        ],
      },
    },
    {
      name: "references with their places",
      tool: "find_references",
      output: "References for 'total' in shop:\n\nUSAGES (2):\nsrc/pay.ts:8: const sum = total(cart);\nsrc/cart.ts:3: export function total(c) {",
      view: {
        kind: "references",
        symbol: "total",
        rows: [
          { file: "src/pay.ts", line: 8, text: "const sum = total(cart);" },
          { file: "src/cart.ts", line: 3, text: "export function total(c) {" },
        ],
      },
    },
    { name: "a symbol not found reads as text", tool: "trace_callers", output: "Symbol 'x' not found in code graph (4 symbols indexed).", view: null },
    { name: "no diagnostics reads as text", tool: "diagnostics", output: "No diagnostics found in a.ts (filter: error).", view: null },
    { name: "a file without symbols reads as text", tool: "list_symbols", output: "No symbols found in a.txt", view: null },
    { name: "another tool's answer", tool: "read_file", output: "Symbols in x (1 total):\n   1-   2  f  (function)", view: null },
    { name: "no answer yet", tool: "list_symbols", output: null, view: null },
  ];
  for (const c of cases) {
    it(c.name, () => expect(readCodeView(c.tool, c.output)).toEqual(c.view));
  }
});

describe("a code-intelligence tool card", () => {
  const card = (name: string, output: string, status: ToolCallView["status"] = "succeeded") => {
    const tool: ToolCallView = { id: "c1", name, arguments: "{}", output, status, durationMs: 5, outputIsSummary: false, riskNotes: null };
    act(() => render(h(ToolCard, { tool }), document.body));
    // A failed call's card starts open; another is opened as a user opens it.
    if (!document.querySelector(".tool-body")) act(() => (document.querySelector(".tool-head") as HTMLButtonElement).click());
  };
  afterEach(() => act(() => render(null, document.body)));
  it("lays out the symbols and keeps the answer as it came", () => {
    card("list_symbols", "Symbols in a.ts (1 total):\n\n     3-  10  addItem  (function)");
    expect(document.querySelector('[data-view="symbols"] tr[data-symbol="addItem"]')?.textContent).toBe("3-10addItemfunction");
    expect(document.querySelector(".raw-output pre")?.textContent).toContain("Symbols in a.ts");
  });
  it("shows a failed call's text as it is", () => {
    card("diagnostics", "Found 1 diagnostics:\na.ts:1:1 [ERROR] x", "failed");
    expect(document.querySelector(".code-view")).toBeNull();
    expect(document.querySelector(".output.failed")?.textContent).toContain("[ERROR] x");
  });
});
