// How the interface preferences show on the page: the colour theme, the interface zoom (which the
// text size selects), the code font size and the widths of the sidebar and the right-hand pane.
// They are set on the document's root element, as the attribute `data-theme` and CSS variables
// that the style sheet reads, when the page starts and whenever the preferences change; the
// "system" theme also follows the desktop's light or dark setting while the page runs.
//
//   followPreferences();  // loads the stored preferences and keeps the page in step with them
import type { UiPreferences } from "../ipc/types";
import { loadPreferences, preferences } from "./agentSettings";

export interface Appearance {
  theme: "light" | "dark";
  zoomPercent: number;
  codeFontPx: number;
  sidebarPx: number;
  // Absent until the user has given the pane a width: the style sheet's own width stands.
  rightPanePx: number | null;
}

// The zoom each interface text size stands for; the stored zoom, when there is one, wins.
export const textSizeZoom: Record<string, number> = {
  extra_small: 80,
  small: 90,
  default: 100,
  large: 110,
  extra_large: 120,
};

// The patch that a choice of the settings makes. A text size is shown through the zoom it stands
// for, so the zoom is set with it: a zoom stored earlier would otherwise outlast the size chosen.
export function choicePatch(key: "theme" | "interface_text_size", value: string): Partial<UiPreferences> {
  if (key === "theme") return { theme: value };
  return { interface_text_size: value, interface_zoom_percent: textSizeZoom[value] ?? 100 };
}

const within = (value: unknown, low: number, high: number, fallback: number): number =>
  typeof value === "number" && Number.isFinite(value) ? Math.min(high, Math.max(low, Math.round(value))) : fallback;

// The code font sizes the preferences keep; the shell clamps a stored size to them as well.
const codeFont = { low: 10, high: 24, usual: 14 };

// The code font size a number typed in the settings stands for: whole and within the kept sizes
// (0 is 10, 999 is 24, 12.5 is 13), or null when the field holds no number.
export function codeFontSizeOf(typed: string): number | null {
  const value = typed.trim() === "" ? NaN : Number(typed);
  return Number.isFinite(value) ? within(value, codeFont.low, codeFont.high, codeFont.usual) : null;
}

export function appearanceOf(prefs: UiPreferences, systemDark: boolean): Appearance {
  const theme = prefs.theme === "dark" || (prefs.theme === "system" && systemDark) ? "dark" : "light";
  const sizeZoom = textSizeZoom[prefs.interface_text_size] ?? 100;
  return {
    theme,
    zoomPercent: within(prefs.interface_zoom_percent, 50, 200, sizeZoom),
    codeFontPx: within(prefs.code_font_size, codeFont.low, codeFont.high, codeFont.usual),
    sidebarPx: within(prefs.sidebar_width, 220, 420, 260),
    rightPanePx: prefs.right_pane_width == null ? null : within(prefs.right_pane_width, 420, 1600, 680),
  };
}

export function applyAppearance(root: HTMLElement, look: Appearance): void {
  root.dataset.theme = look.theme;
  root.style.setProperty("--ui-zoom", String(look.zoomPercent / 100));
  root.style.setProperty("--code-font-size", `${look.codeFontPx}px`);
  root.style.setProperty("--sidebar-width", `${look.sidebarPx}px`);
  if (look.rightPanePx === null) root.style.removeProperty("--right-pane-width");
  else root.style.setProperty("--right-pane-width", `${look.rightPanePx}px`);
}

const darkQuery = "(prefers-color-scheme: dark)";

export function followPreferences(): void {
  const scheme = globalThis.matchMedia?.(darkQuery);
  const apply = () => {
    const prefs = preferences.get();
    if (prefs) applyAppearance(document.documentElement, appearanceOf(prefs, scheme?.matches ?? false));
  };
  preferences.subscribe(apply);
  scheme?.addEventListener?.("change", apply);
  apply();
  void loadPreferences();
}
