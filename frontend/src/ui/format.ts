// Small formatting helpers of the interface.
import { language, t } from "../i18n";

// A moment's date and time as the interface's language writes them, whatever the system's is.
export function dateTime(ms: number): string {
  return new Date(ms).toLocaleString(language.get() === "en" ? "en-US" : "zh-CN");
}

export function relativeTime(ms: number, now: number = Date.now()): string {
  const minutes = Math.floor(Math.max(0, now - ms) / 60000);
  if (minutes < 1) return t("justNow");
  if (minutes < 60) return t("minutesAgo", { n: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return t("hoursAgo", { n: hours });
  return t("daysAgo", { n: Math.floor(hours / 24) });
}

export function duration(ms: number): string {
  return ms < 1000 ? t("durationMs", { n: ms }) : t("durationSeconds", { n: (ms / 1000).toFixed(1) });
}

export function baseName(path: string): string {
  const parts = path.split("/").filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

// The call's arguments as an object, or null when they are not a JSON object (yet).
export function parseArguments(text: string): Record<string, unknown> | null {
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export interface DiffLine {
  sign: "-" | "+" | " ";
  text: string;
}

// A line diff of two texts: the common head and tail kept as context, the middle as removed and
// added lines. Edits are small, so this shows them as a reader expects without a full diff.
export function lineDiff(before: string, after: string): DiffLine[] {
  const a = before === "" ? [] : before.split("\n");
  const b = after === "" ? [] : after.split("\n");
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const lines: DiffLine[] = [];
  for (const text of a.slice(Math.max(0, head - 2), head)) lines.push({ sign: " ", text });
  for (const text of a.slice(head, a.length - tail)) lines.push({ sign: "-", text });
  for (const text of b.slice(head, b.length - tail)) lines.push({ sign: "+", text });
  for (const text of a.slice(a.length - tail, Math.min(a.length, a.length - tail + 2))) lines.push({ sign: " ", text });
  return lines;
}
