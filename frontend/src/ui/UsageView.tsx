import { useEffect, useMemo, useRef } from "preact/hooks";
import "./intlLocale";
import type uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { t, type TextKey } from "../i18n";
import { useSignal } from "../state/signal";
import { loadUsage, shortCount, usage, usageColumns, type UsageColumns, type UsageRange } from "../state/usage";
import { afterLoad, loadOnce } from "./lazy";

// The charts' library loads with the first chart.
const loadPlot = loadOnce(() => import("uplot").then((module) => module.default));

const palette = ["#3b5bdb", "#2f9e44", "#e67700", "#d6336c", "#7048e8", "#0c8599", "#5c940d", "#862e9c"];

// One line per series over the days of the range, drawn by uPlot on a canvas.
function DayChart({ days, xs, series, testId }: { days: string[]; xs: number[]; series: { label: string; values: number[] }[]; testId: string }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const element = host.current;
    if (!element) return;
    const width = Math.max(320, element.clientWidth || 640);
    const options: uPlot.Options = {
      width,
      height: 240,
      scales: { x: { time: true } },
      series: [
        // The legend names the day under the cursor in the page's words, not the library's.
        { label: t("usageDay"), value: (_: uPlot, x: number | null) => (x === null ? "" : (days[xs.indexOf(x)] ?? "")) },
        ...series.map(({ label }, i) => ({
          label,
          stroke: palette[i % palette.length],
          fill: `${palette[i % palette.length]}22`,
          width: 2,
          points: { show: true },
          value: (_: uPlot, v: number | null) => (v === null ? "" : shortCount(v)),
        })),
      ],
      axes: [{}, { values: (_: uPlot, ticks: number[]) => ticks.map(shortCount), size: 56 }],
    };
    const data: uPlot.AlignedData = [xs, ...series.map(({ values }) => values)];
    return afterLoad(loadPlot, (Plot) => {
      const plot = new Plot(options, data, element);
      element.dataset.drawn = "true";
      return () => {
        plot.destroy();
        delete element.dataset.drawn;
      };
    });
  }, [days, xs, series]);
  return <div class="usage-chart" data-testid={testId} ref={host} />;
}

// Tokens per day, one line per model.
function TokensChart({ columns }: { columns: UsageColumns }) {
  const series = useMemo(() => columns.models.map((model, i) => ({ label: model, values: columns.tokens[i] })), [columns]);
  return <DayChart days={columns.days} xs={columns.xs} series={series} testId="usage-chart" />;
}

// Turns and tool calls per day.
function ActivityChart({ columns }: { columns: UsageColumns }) {
  const series = useMemo(
    () => [
      { label: t("usageTurns"), values: columns.turns },
      { label: t("usageToolCalls"), values: columns.toolCalls },
    ],
    [columns],
  );
  return <DayChart days={columns.days} xs={columns.xs} series={series} testId="usage-activity-chart" />;
}

function Figure({ label, value }: { label: TextKey; value: string }) {
  return (
    <div class="usage-figure">
      <div class="usage-value">{value}</div>
      <div class="muted small">{t(label)}</div>
    </div>
  );
}

// The year of daily tokens: one cell a day, shaded by its level, oldest first.
function Heatmap({ days }: { days: { date: string; tokens: number; level: number }[] }) {
  return (
    <div class="usage-heatmap" data-testid="usage-heatmap" aria-label={t("usageHeatmap")}>
      {days.map((day) => (
        <span key={day.date} class={`heat l${day.level}`} title={`${day.date} · ${shortCount(day.tokens)}`} />
      ))}
    </div>
  );
}

export function UsageView() {
  const state = useSignal(usage);
  useEffect(() => void loadUsage(), []);
  const snapshot = state.snapshot;
  const columns = snapshot ? usageColumns(snapshot) : null;
  const ranges: UsageRange[] = [7, 30];
  return (
    <section class="usage-view" data-testid="usage-view">
      <div class="tabs" role="tablist">
        {ranges.map((range) => (
          <button key={range} role="tab" aria-selected={range === state.range} class={range === state.range ? "tab on" : "tab"} data-range={range} onClick={() => void loadUsage(range)}>
            {t("usageRange", { days: range })}
          </button>
        ))}
      </div>
      {state.error && (
        <div class="field-error" role="alert" data-testid="usage-error">
          {state.error}
        </div>
      )}
      {state.loading && !snapshot && <div class="muted">{t("loading")}</div>}
      {snapshot && columns && (
        <>
          <div class="usage-figures" data-testid="usage-figures">
            <Figure label="usageTokens" value={shortCount(snapshot.tokens)} />
            <Figure label="usageSessions" value={String(snapshot.session_count)} />
            <Figure label="usageMessages" value={String(snapshot.message_count)} />
            <Figure label="usageActiveDays" value={String(snapshot.active_days)} />
            <Figure label="usageStreak" value={String(snapshot.streak_days)} />
            <Figure label="usageTopModel" value={snapshot.top_model ? `${snapshot.top_model.model} · ${snapshot.top_model.percent}%` : "—"} />
          </div>
          <h3>{t("usageTokensByDay")}</h3>
          {columns.models.length === 0 ? <div class="muted" data-testid="usage-empty">{t("usageEmpty")}</div> : <TokensChart columns={columns} />}
          {(columns.turns.some((n) => n > 0) || columns.toolCalls.some((n) => n > 0)) && (
            <>
              <h3>{t("usageActivityByDay")}</h3>
              <ActivityChart columns={columns} />
            </>
          )}
          <h3>{t("usageHeatmap")}</h3>
          <Heatmap days={snapshot.heatmap} />
        </>
      )}
    </section>
  );
}
