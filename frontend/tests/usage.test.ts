import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { setLanguage, type Language } from "../src/i18n";
import { setTransport } from "../src/ipc/client";
import { dayStart, loadUsage, shortCount, usage, usageColumns, type UsageStatsSnapshot } from "../src/state/usage";
import { UsageView } from "../src/ui/UsageView";

// The heatmap ends on 2026-12-19; the days before it, oldest first.
function heatmap(days: number): UsageStatsSnapshot["heatmap"] {
  const out = [];
  for (let k = days - 1; k >= 0; k--) {
    const d = new Date(2026, 11, 19 - k);
    const date = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    out.push({ date, tokens: 0, level: 0 });
  }
  return out;
}

const snapshot = (change: Partial<UsageStatsSnapshot>): UsageStatsSnapshot => ({
  range_days: 7,
  watermark_ms: 0,
  window_start_ms: dayStart("2026-12-13") * 1000,
  tokens: 0,
  session_count: 0,
  message_count: 0,
  active_days: 0,
  streak_days: 0,
  top_model: null,
  heatmap: heatmap(371),
  daily_by_model: [],
  daily_activity: [],
  ...change,
});

describe("usageColumns", () => {
  const cases: { name: string; snapshot: UsageStatsSnapshot; models: string[]; tokens: number[][]; first: string; count: number }[] = [
    { name: "no turns", snapshot: snapshot({}), models: [], tokens: [], first: "2026-12-13", count: 7 },
    {
      name: "two models, the busier first, zero on idle days",
      snapshot: snapshot({
        daily_by_model: [
          { date: "2026-12-13", model: "small", tokens: 5 },
          { date: "2026-12-18", model: "big", tokens: 40 },
          { date: "2026-12-19", model: "small", tokens: 6 },
        ],
      }),
      models: ["big", "small"],
      tokens: [
        [0, 0, 0, 0, 0, 40, 0],
        [5, 0, 0, 0, 0, 0, 6],
      ],
      first: "2026-12-13",
      count: 7,
    },
    {
      name: "equal totals ordered by name",
      snapshot: snapshot({
        daily_by_model: [
          { date: "2026-12-19", model: "b", tokens: 3 },
          { date: "2026-12-19", model: "a", tokens: 3 },
        ],
      }),
      models: ["a", "b"],
      tokens: [
        [0, 0, 0, 0, 0, 0, 3],
        [0, 0, 0, 0, 0, 0, 3],
      ],
      first: "2026-12-13",
      count: 7,
    },
    {
      name: "a watermark this morning leaves today alone",
      snapshot: snapshot({ window_start_ms: (dayStart("2026-12-19") + 3600) * 1000, daily_by_model: [{ date: "2026-12-19", model: "m", tokens: 9 }] }),
      models: ["m"],
      tokens: [[9]],
      first: "2026-12-19",
      count: 1,
    },
    {
      name: "thirty days",
      snapshot: snapshot({ range_days: 30, window_start_ms: dayStart("2026-11-20") * 1000 }),
      models: [],
      tokens: [],
      first: "2026-11-20",
      count: 30,
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const columns = usageColumns(c.snapshot);
      expect(columns.models).toEqual(c.models);
      expect(columns.tokens).toEqual(c.tokens);
      expect(columns.days[0]).toBe(c.first);
      expect(columns.days).toHaveLength(c.count);
      expect(columns.xs).toEqual(columns.days.map(dayStart));
      expect(columns.totals).toEqual(columns.days.map((_, i) => c.tokens.reduce((sum, row) => sum + row[i], 0)));
      expect(columns.turns).toEqual(columns.days.map(() => 0));
      expect(columns.toolCalls).toEqual(columns.days.map(() => 0));
    });
  }

  it("places each day's turns and tool calls, and leaves out days outside the range", () => {
    const columns = usageColumns(
      snapshot({
        daily_activity: [
          { date: "2026-12-01", turns: 9, tool_calls: 9 },
          { date: "2026-12-13", turns: 2, tool_calls: 0 },
          { date: "2026-12-19", turns: 3, tool_calls: 7 },
        ],
      }),
    );
    expect(columns.turns).toEqual([2, 0, 0, 0, 0, 0, 3]);
    expect(columns.toolCalls).toEqual([0, 0, 0, 0, 0, 0, 7]);
  });
});

describe("shortCount", () => {
  const cases: [number, string][] = [
    [0, "0"],
    [999, "999"],
    [1500, "1.5K"],
    [999_949, "999.9K"],
    [999_950, "1M"],
    [2_000_000, "2M"],
    [999_960_000, "1B"],
    [3_250_000_000, "3.3B"],
  ];
  for (const [value, text] of cases) it(`${value}`, () => expect(shortCount(value)).toBe(text));
});

describe("loadUsage", () => {
  let pending: { rangeDays: number; resolve: (value: unknown) => void; reject: (error: unknown) => void }[] = [];
  beforeAll(() =>
    setTransport({
      invoke: (_command, args) =>
        new Promise((resolve, reject) => pending.push({ rangeDays: (args as { rangeDays: number }).rangeDays, resolve, reject })),
      listen: () => () => {},
    }),
  );
  afterEach(() => {
    pending = [];
    usage.set({ range: 7, snapshot: null, loading: false, error: null });
  });

  it("keeps the answer of the range on show and drops a late one", async () => {
    const week = loadUsage(7);
    const month = loadUsage(30);
    pending[1].resolve(snapshot({ range_days: 30 }));
    await month;
    pending[0].resolve(snapshot({ range_days: 7 }));
    await week;
    expect(usage.get().range).toBe(30);
    expect(usage.get().snapshot?.range_days).toBe(30);
  });

  it("shows the shell's error and keeps the last snapshot", async () => {
    const first = loadUsage(7);
    pending[0].resolve(snapshot({ tokens: 12 }));
    await first;
    const second = loadUsage(7);
    pending[1].reject("无效 range_days: 14，仅支持 7 或 30");
    await second;
    expect(usage.get().error).toBe("无效 range_days: 14，仅支持 7 或 30");
    expect(usage.get().snapshot?.tokens).toBe(12);
    expect(usage.get().loading).toBe(false);
  });
});

describe("the usage view's charts", () => {
  // jsdom draws nothing: the canvas context and its paths take every call and do nothing, and
  // uPlot builds its legend as in a browser.
  const inert = () => new Proxy({}, { get: (target, key) => (key in target ? Reflect.get(target, key) : () => {}) });
  beforeAll(() => {
    HTMLCanvasElement.prototype.getContext = inert as unknown as HTMLCanvasElement["getContext"];
    (globalThis as { Path2D?: unknown }).Path2D = function Path2D() {
      return inert();
    };
    setTransport({
      invoke: async () =>
        snapshot({
          tokens: 9,
          daily_by_model: [{ date: "2026-12-19", model: "m", tokens: 9 }],
          daily_activity: [{ date: "2026-12-19", turns: 1, tool_calls: 2 }],
        }),
      listen: () => () => {},
    });
  });
  afterAll(() => {
    act(() => render(null, document.body));
    setLanguage("zh");
  });

  const legend = (chart: string) => [...document.querySelectorAll(`[data-testid="${chart}"] .u-legend .u-label`)].map((label) => label.textContent);
  const cases: [Language, { tokens: string[]; activity: string[] }][] = [
    ["zh", { tokens: ["日期", "m"], activity: ["日期", "轮次", "工具调用"] }],
    ["en", { tokens: ["Day", "m"], activity: ["Day", "Turns", "Tool calls"] }],
  ];
  it.each(cases)("name their series in %s", async (language, want) => {
    setLanguage(language);
    act(() => render(null, document.body));
    await act(async () => render(h(UsageView, {}), document.body));
    for (let step = 0; step < 50 && document.querySelectorAll('[data-drawn="true"]').length < 2; step++) {
      await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    }
    expect(legend("usage-chart")).toEqual(want.tokens);
    expect(legend("usage-activity-chart")).toEqual(want.activity);
  });
});
