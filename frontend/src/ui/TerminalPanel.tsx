// The terminal panel below the conversation: a tab bar and one xterm screen per tab, fitted to
// the panel and refitted whenever the panel changes size (the shell is told each new size).
import type { FitAddon } from "@xterm/addon-fit";
import type { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef } from "preact/hooks";
import { t } from "../i18n";
import { selected } from "../state/app";
import { copyText } from "../state/clipboard";
import { useSignal } from "../state/signal";
import {
  activateTerminal,
  attachTerminal,
  clipboardKey,
  closeTerminal,
  newTerminal,
  resizeTerminal,
  startTerminal,
  terminals,
  toggleTerminals,
  writeTerminal,
  type TerminalTab,
} from "../state/terminal";
import { Icon } from "./icons";
import { afterLoad, loadOnce } from "./lazy";

// The screens of the tabs, so that the bar's copy and paste reach the active one.
const screens = new Map<string, Terminal>();

// xterm is a third of the page's script: it loads with the first screen. The shell's output
// waits for its screen meanwhile.
type Xterm = { Terminal: typeof Terminal; FitAddon: typeof FitAddon };
const loadXterm = loadOnce(
  (): Promise<Xterm> =>
    Promise.all([import("@xterm/xterm"), import("@xterm/addon-fit")]).then(([screen, fit]) => ({
      Terminal: screen.Terminal,
      FitAddon: fit.FitAddon,
    })),
);

async function copySelection(screen: Terminal): Promise<void> {
  const text = screen.getSelection();
  if (!text) return;
  await copyText(text);
  screen.focus();
}

async function pasteInto(screen: Terminal): Promise<void> {
  try {
    const text = await navigator.clipboard.readText();
    if (text) screen.paste(text);
  } catch {
    // Without the clipboard API the page's own paste (the context menu, Ctrl+V) still works.
  }
  screen.focus();
}

// Builds the screen of tab `id` in `host` and returns what takes it down.
function openScreen({ Terminal, FitAddon }: Xterm, id: string, host: HTMLDivElement, focus: boolean): () => void {
  const screen = new Terminal({
    cursorBlink: true,
    fontFamily: 'ui-monospace, "DejaVu Sans Mono", monospace',
    fontSize: 13,
    scrollback: 5000,
    theme: { background: "#1e1f22", foreground: "#dcdfe4" },
  });
  const fit = new FitAddon();
  screen.loadAddon(fit);
  screen.open(host);
  screens.set(id, screen);
  screen.attachCustomKeyEventHandler((event) => {
    const action = clipboardKey(event);
    if (!action) return true;
    event.preventDefault();
    void (action === "copy" ? copySelection(screen) : pasteInto(screen));
    return false;
  });
  const detach = attachTerminal(id, (bytes) => screen.write(bytes));
  const typed = screen.onData((data) => writeTerminal(id, data));
  const sized = screen.onResize(({ cols, rows }) => resizeTerminal(id, cols, rows));
  // The first measured size starts the shell; every later one refits the screen.
  const observer = new ResizeObserver(() => {
    if (host.clientWidth === 0 || host.clientHeight === 0) return;
    fit.fit();
    void startTerminal(id, screen.cols, screen.rows);
  });
  observer.observe(host);
  if (focus) screen.focus();
  return () => {
    observer.disconnect();
    typed.dispose();
    sized.dispose();
    detach();
    screens.delete(id);
    screen.dispose();
  };
}

function TerminalScreen({ tab, active }: { tab: TerminalTab; active: boolean }) {
  const host = useRef<HTMLDivElement>(null);
  const activeRef = useRef(active);
  activeRef.current = active;
  useEffect(
    () => afterLoad(loadXterm, (loaded) => (host.current ? openScreen(loaded, tab.id, host.current, activeRef.current) : () => {})),
    [tab.id],
  );
  useEffect(() => {
    if (!active) return;
    const screen = screens.get(tab.id);
    screen?.focus();
  }, [active, tab.id]);
  return (
    <div class={`terminal-screen${active ? " active" : ""}`} data-terminal-id={tab.id} data-exited={tab.exited ? "true" : "false"}>
      <div class="terminal-host" ref={host} />
      {tab.exited && <div class="terminal-ended">{t("terminalExited")}</div>}
    </div>
  );
}

// `visible` false hides the panel while another screen (the settings) shows; its screens stay.
export function TerminalPanel({ visible = true }: { visible?: boolean }) {
  const state = useSignal(terminals);
  const current = useSignal(selected);
  const tabList = useRef<HTMLDivElement>(null);
  // The active tab is brought into the tab list's view (a new one comes last).
  useEffect(() => {
    tabList.current?.querySelector(".terminal-tab.on")?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [state.active, state.open]);
  if (!state.open && state.tabs.length === 0) return null;
  const workingDir = current?.session.working_dir ?? null;
  const activeScreen = () => (state.active ? screens.get(state.active) : undefined);
  return (
    <section class="terminal-panel" data-testid="terminal-panel" hidden={!state.open || !visible} aria-label={t("terminal")}>
      <div class="terminal-bar">
        <div class="terminal-tabs" role="tablist" ref={tabList}>
          {state.tabs.map((tab) => (
            <div key={tab.id} class={`terminal-tab${tab.id === state.active ? " on" : ""}`} role="tab" aria-selected={tab.id === state.active}>
              <button class="terminal-tab-name" data-action="show-terminal" data-terminal-id={tab.id} onClick={() => activateTerminal(tab.id)}>
                {t("terminalTab", { number: tab.number })}
              </button>
              <button class="icon-button" data-action="close-terminal" data-terminal-id={tab.id} title={t("terminalClose")} aria-label={t("terminalClose")} onClick={() => closeTerminal(tab.id)}>
                <Icon name="close" />
              </button>
            </div>
          ))}
        </div>
        <button class="icon-button" data-action="new-terminal" title={t("terminalNew")} aria-label={t("terminalNew")} onClick={() => newTerminal(workingDir)}>
          <Icon name="plus" />
        </button>
        <span class="terminal-bar-space" />
        <button class="secondary small" data-action="terminal-copy" onClick={() => { const s = activeScreen(); if (s) void copySelection(s); }}>
          {t("terminalCopy")}
        </button>
        <button class="secondary small" data-action="terminal-paste" onClick={() => { const s = activeScreen(); if (s) void pasteInto(s); }}>
          {t("terminalPaste")}
        </button>
        <button class="secondary small" data-action="hide-terminals" onClick={() => toggleTerminals(workingDir)}>
          {t("terminalHide")}
        </button>
      </div>
      <div class="terminal-screens">
        {state.tabs.map((tab) => (
          <TerminalScreen key={tab.id} tab={tab} active={tab.id === state.active} />
        ))}
      </div>
    </section>
  );
}
