// The usage statistics of the settings page: the snapshot of the last 7 or 30 days that
// `usage_stats_get` computes from the telemetry tables, and the columns its chart draws.
//
//   await loadUsage(30);
//   const columns = usageColumns(usage.get().snapshot!);
import { errorText, invoke } from "../ipc/client";
import { signal } from "./signal";

export interface DayActivity {
  date: string;
  tokens: number;
  level: number;
}

export interface DailyModelTokens {
  date: string;
  model: string;
  tokens: number;
}

// The turns and tool calls of one day of the window (days without either are left out).
export interface DailyActivity {
  date: string;
  turns: number;
  tool_calls: number;
}

export interface UsageStatsSnapshot {
  range_days: number;
  watermark_ms: number;
  window_start_ms: number;
  tokens: number;
  session_count: number;
  message_count: number;
  active_days: number;
  streak_days: number;
  top_model: { model: string; percent: number } | null;
  heatmap: DayActivity[];
  daily_by_model: DailyModelTokens[];
  daily_activity: DailyActivity[];
}

export type UsageRange = 7 | 30;

export interface UsageState {
  range: UsageRange;
  snapshot: UsageStatsSnapshot | null;
  loading: boolean;
  error: string | null;
}

export const usage = signal<UsageState>({ range: 7, snapshot: null, loading: false, error: null });

export async function loadUsage(range: UsageRange = usage.get().range): Promise<void> {
  usage.set({ ...usage.get(), range, loading: true, error: null });
  try {
    const snapshot = (await invoke("usage_stats_get", { rangeDays: range })) as UsageStatsSnapshot;
    // An answer for a range the user has left since is dropped.
    if (usage.get().range === range) usage.set({ range, snapshot, loading: false, error: null });
  } catch (error) {
    if (usage.get().range === range) usage.set({ ...usage.get(), loading: false, error: errorText(error) });
  }
}

// The chart's data: one x per day of the range (local midnight, in Unix seconds, oldest first),
// the models in the order of their total tokens (most first, then by name), and for each model
// its tokens per day, 0 on a day it was not used.
export interface UsageColumns {
  days: string[];
  xs: number[];
  models: string[];
  tokens: number[][];
  // Tokens of all models per day.
  totals: number[];
  // The turns and the tool calls of each day.
  turns: number[];
  toolCalls: number[];
}

// Local midnight of a "%Y-%m-%d" day, in Unix seconds.
export function dayStart(day: string): number {
  const [year, month, date] = day.split("-").map(Number);
  return Math.floor(new Date(year, month - 1, date).getTime() / 1000);
}

export function usageColumns(snapshot: UsageStatsSnapshot): UsageColumns {
  // The heatmap ends today; the range is its last `range_days` days, less those before the window.
  const windowStart = Math.floor(snapshot.window_start_ms / 1000);
  const days = snapshot.heatmap
    .slice(-snapshot.range_days)
    .map((d) => d.date)
    .filter((day) => dayStart(day) + 86400 > windowStart);
  const index = new Map(days.map((day, i) => [day, i]));
  const byModel = new Map<string, number[]>();
  const sums = new Map<string, number>();
  for (const entry of snapshot.daily_by_model) {
    const at = index.get(entry.date);
    if (at === undefined) continue;
    let row = byModel.get(entry.model);
    if (!row) byModel.set(entry.model, (row = days.map(() => 0)));
    row[at] += entry.tokens;
    sums.set(entry.model, (sums.get(entry.model) ?? 0) + entry.tokens);
  }
  const models = [...byModel.keys()].sort((a, b) => sums.get(b)! - sums.get(a)! || (a < b ? -1 : a > b ? 1 : 0));
  const tokens = models.map((model) => byModel.get(model)!);
  const totals = days.map((_, i) => tokens.reduce((sum, row) => sum + row[i], 0));
  const turns = days.map(() => 0);
  const toolCalls = days.map(() => 0);
  for (const entry of snapshot.daily_activity) {
    const at = index.get(entry.date);
    if (at === undefined) continue;
    turns[at] += entry.turns;
    toolCalls[at] += entry.tool_calls;
  }
  return { days, xs: days.map(dayStart), models, tokens, totals, turns, toolCalls };
}

const countUnits: [number, string][] = [
  [1e3, "K"],
  [1e6, "M"],
  [1e9, "B"],
];

// "1.2K", "3.4M": a token count in a few characters. A count that rounds up to a thousand of
// its unit takes the next one (999,950 is "1M", not "1000K").
export function shortCount(value: number): string {
  let at = countUnits.length - 1;
  while (at >= 0 && value < countUnits[at][0]) at -= 1;
  if (at < 0) return String(value);
  const rounded = (unit: number) => +(value / countUnits[unit][0]).toFixed(1);
  if (rounded(at) >= 1000 && at + 1 < countUnits.length) at += 1;
  return `${rounded(at)}${countUnits[at][1]}`;
}
