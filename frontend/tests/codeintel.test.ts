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
        total: 2,
        symbols: [
          { start: 3, end: 10, name: "addItem", kind: "function" },
          { start: 12, end: 140, name: "Cart", kind: "class" },
        ],
      },
    },
    {
      name: "a file's symbols cut in the middle by the answer's cap: the parts of lines at the cut are left out, the count is the tool's",
      tool: "list_symbols",
      output:
        "Symbols in big.py (20000 total):\n\n     1-   2  f0  (function_definition)\n     3-   4  f1  (function_definition)\n     5-   6  f\n…[truncated: 813452 of 878988 bytes elided by kernel cap]…\n2  f19998  (function_definition)\n  39999-40000  f19999  (function_definition)\n\n[Use read_symbol to read any symbol's full source.]",
      view: {
        kind: "symbols",
        file: "big.py",
        total: 20000,
        symbols: [
          { start: 1, end: 2, name: "f0", kind: "function_definition" },
          { start: 3, end: 4, name: "f1", kind: "function_definition" },
          { start: 39999, end: 40000, name: "f19999", kind: "function_definition" },
        ],
      },
    },
    {
      name: "callers by depth, for each symbol of the name, a decorated one and an implementation block among them",
      tool: "trace_callers",
      output:
        'Callers of total (Function) in rs/src/main.rs:\n  [depth 1] main (Function) — rs/src/main.rs\nCallers of total (Other("decorated_definition")) in src/购物 车.py:\n  [depth 1] checkout (Function) — src/购物 车.py\n    [depth 2] Cart (Other("impl")) — src/a (b).rs\nCallers of total (Function) in src/购物 车.py:\n  (no callers found)\n',
      view: {
        kind: "graph",
        direction: "callers",
        groups: [
          { root: { name: "total", kind: "Function", file: "rs/src/main.rs" }, reached: [{ depth: 1, name: "main", kind: "Function", file: "rs/src/main.rs" }] },
          {
            root: { name: "total", kind: "decorated_definition", file: "src/购物 车.py" },
            reached: [
              { depth: 1, name: "checkout", kind: "Function", file: "src/购物 车.py" },
              { depth: 2, name: "Cart", kind: "impl", file: "src/a (b).rs" },
            ],
          },
          { root: { name: "total", kind: "Function", file: "src/购物 车.py" }, reached: [] },
        ],
      },
    },
    {
      name: "callees",
      tool: "trace_callees",
      output: 'Callees of checkout (Function) in src/购物 车.py:\n  [depth 1] total (Other("decorated_definition")) — src/购物 车.py\n',
      view: {
        kind: "graph",
        direction: "callees",
        groups: [
          {
            root: { name: "checkout", kind: "Function", file: "src/购物 车.py" },
            reached: [{ depth: 1, name: "total", kind: "decorated_definition", file: "src/购物 车.py" }],
          },
        ],
      },
    },
    {
      name: "a call chain step by step",
      tool: "trace_chain",
      output: "Call chain from 'main' to 'save' (2 hops):\n  main (Function) — main.py\n  → run (Other(\"decorated_definition\")) — app.py\n  → save (Method) — db.py\n",
      view: {
        kind: "chain",
        from: "main",
        to: "save",
        steps: [
          { name: "main", kind: "Function", file: "main.py" },
          { name: "run", kind: "decorated_definition", file: "app.py" },
          { name: "save", kind: "Method", file: "db.py" },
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
      name: "a message of several lines, kept whole with its source",
      tool: "diagnostics",
      output:
        "Found 2 diagnostics:\nweb/f.ts:1:5 [ERROR] 2322 Type '(a: string) => number' is not assignable to type '(a: number) => string'.\n  Types of parameters 'a' and 'a' are incompatible.\n    Type 'number' is not assignable to type 'string'. (typescript)\nweb/f.ts:2:1 [HINT] 6133 'g' is declared but its value is never read. (typescript)",
      view: {
        kind: "diagnostics",
        total: 2,
        omitted: 0,
        rows: [
          {
            file: "web/f.ts",
            line: 1,
            column: 5,
            severity: "error",
            message:
              "2322 Type '(a: string) => number' is not assignable to type '(a: number) => string'.\n  Types of parameters 'a' and 'a' are incompatible.\n    Type 'number' is not assignable to type 'string'.",
            source: "typescript",
          },
          { file: "web/f.ts", line: 2, column: 1, severity: "hint", message: "6133 'g' is declared but its value is never read.", source: "typescript" },
        ],
      },
    },
    {
      name: "references with their places",
      tool: "find_references",
      output: "References for 'total' in .:\n\nUSAGES (2):\n  src/pay.ts:8: const sum = total(cart);\n  src/购物 车.ts:3: export function total(c) { // a:1: b",
      view: {
        kind: "references",
        symbol: "total",
        capped: null,
        rows: [
          { file: "src/pay.ts", line: 8, text: "const sum = total(cart);" },
          { file: "src/购物 车.ts", line: 3, text: "export function total(c) { // a:1: b" },
        ],
      },
    },
    {
      name: "references of a search that stopped at its cap",
      tool: "find_references",
      output: "References for 'price' in src:\n\nUSAGES (2):\n  a.py:1: price()\n  b.py:2: price()\n\n[Results capped at 200 matches]",
      view: {
        kind: "references",
        symbol: "price",
        capped: 200,
        rows: [
          { file: "a.py", line: 1, text: "price()" },
          { file: "b.py", line: 2, text: "price()" },
        ],
      },
    },
    {
      name: "references in the one file searched, which has no name to show",
      tool: "find_references",
      output: "References for 'x' in :\n\nUSAGES (1):\n  :4: let x = 1;",
      view: { kind: "references", symbol: "x", capped: null, rows: [{ file: "", line: 4, text: "let x = 1;" }] },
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
  it("says when the references were cut at the cap", () => {
    card("find_references", "References for 'p' in .:\n\nUSAGES (1):\n  a.py:1: p()\n\n[Results capped at 200 matches]");
    expect(document.querySelector('[data-testid="references-capped"]')?.textContent).toBe("只列出了前 200 处，可能还有更多");
  });
  it("says that a cut answer lists only its start and end, and counts what the tool counted", () => {
    card("list_symbols", "Symbols in a.py (9000 total):\n\n     1-   2  f0  (function_definition)\n     3-   4  f\n…[truncated: 500 of 90000 bytes elided by kernel cap]…\nx\n");
    expect(document.querySelector('[data-testid="output-elided"]')?.textContent).toBe("这次回答太长，中间 500 字节（共 90000 字节）已被省去，下面只有开头和结尾");
    expect(document.querySelector(".code-title")?.textContent).toBe("a.py 中的 9000 个符号");
    expect(document.querySelectorAll(".code-symbols tr").length).toBe(1);
  });
  it("shows a failed call's text as it is", () => {
    card("diagnostics", "Found 1 diagnostics:\na.ts:1:1 [ERROR] x", "failed");
    expect(document.querySelector(".code-view")).toBeNull();
    expect(document.querySelector(".output.failed")?.textContent).toContain("[ERROR] x");
  });
});
