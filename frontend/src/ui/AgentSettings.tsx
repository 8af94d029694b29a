// The agent screens of the settings: command hooks, memory and instruction files, permission rules
// with the approval history, and interface preferences.
import { useEffect, useState } from "preact/hooks";
import { t, type TextKey } from "../i18n";
import type { GlobalMemory, HooksFileProblem, HooksOverview } from "../ipc/types";
import {
  addPrefixRule,
  approvalHistory,
  hooks,
  loadHooks,
  loadMemory,
  loadPermissions,
  loadPreferences,
  memory,
  patchPreferences,
  permissionRules,
  preferences,
  saveMemory,
  savePermissionRules,
  trustProjectHooks,
  trustProjectPlugins,
  withoutPrefixRule,
  type PrefixAdded,
} from "../state/agentSettings";
import { choicePatch, codeFontSizeOf } from "../state/appearance";
import { useSignal } from "../state/signal";
import { dateTime } from "./format";
import { AddRow, TrustedText } from "./SettingsParts";
import { DesktopConfigFile, DeveloperOptions, RevisionAuthorSetting } from "./AppSettings";
import { HooksFileActions } from "./HooksFiles";

const sourceText: Record<string, TextKey> = { global: "hookSourceGlobal", project: "hookSourceProject", plugin: "hookSourcePlugin" };

// The approval store's states and resolvers as the history shows them; a text the page does not
// know yet is shown as stored.
const approvalStateText: Record<string, TextKey> = {
  pending: "approvalPending",
  approved_once: "approvalApprovedOnce",
  approved_always: "approvalApprovedAlways",
  denied: "approvalDenied",
  timed_out: "approvalTimedOut",
  superseded: "approvalSuperseded",
  cancelled: "approvalCancelled",
};
const resolvedByText: Record<string, TextKey> = {
  user: "approvalByUser",
  permission_mode: "approvalByPermissionMode",
  goal_whitelist: "approvalByGoal",
  runtime_cancel: "approvalByRuntimeCancel",
  delivery_timeout: "approvalByDeliveryTimeout",
};
const shownAs = (texts: Record<string, TextKey>, value: string | null | undefined) => (value ? (texts[value] ? t(texts[value]) : value) : "");

const problemText: Record<HooksFileProblem["kind"], TextKey> = {
  unreadable: "hooksFileUnreadable",
  malformed: "hooksFileMalformed",
  unknown_event: "hooksUnknownEvent",
};

// Why a hooks file gave fewer hooks than it holds, one line a problem.
function HooksProblems({ problems }: { problems: HooksFileProblem[] }) {
  return (
    <>
      {problems.map((problem, index) => (
        <div key={index} class="field-error" data-testid="hooks-problem" data-source={problem.source} data-kind={problem.kind}>
          {t(problemText[problem.kind], { path: problem.file, detail: problem.detail })}
        </div>
      ))}
    </>
  );
}

// A project file that cannot be read or parsed runs nothing, trusted or not: it is not offered
// for trust until it reads as a hooks file.
const unusableProjectFile = (overview: HooksOverview) => overview.problems.some((p) => p.source === "project" && p.kind !== "unknown_event");

function ProjectHooksFile({ overview }: { overview: HooksOverview }) {
  if (!overview.project_exists) return <div class="muted">{t("hooksNoProjectFile", { path: overview.project_file ?? "" })}</div>;
  return (
    <>
      {overview.project_file && <HooksFileActions path={overview.project_file} inProject={true} />}
      <TrustedText
        testId="project-hooks"
        file={overview.project_file ?? ""}
        trusted={overview.project_trusted}
        content={overview.project_content}
        offered={!unusableProjectFile(overview)}
        hint="hooksTrustHint"
        trustLabel="hooksTrust"
        trust={() => trustProjectHooks(overview)}
      />
    </>
  );
}

// The project's own plugins run their hooks only once their state is trusted as shown.
function ProjectPlugins({ overview }: { overview: HooksOverview }) {
  const plugins = overview.project_plugins;
  if (!plugins) return null;
  return (
    <TrustedText
      testId="project-plugins"
      file={plugins.file}
      trusted={plugins.trusted}
      content={plugins.content}
      offered={true}
      hint="pluginsTrustHint"
      trustLabel="pluginsTrust"
      trust={() => trustProjectPlugins(overview)}
    />
  );
}

export function HookSettings() {
  const overview = useSignal(hooks);
  useEffect(() => void loadHooks(), []);
  if (!overview) return null;
  return (
    <section data-testid="hook-settings">
      <p class="muted">{t("hooksBody", { path: overview.global_file })}</p>
      <HooksFileActions path={overview.global_file} inProject={false} />
      <HooksProblems problems={overview.problems} />
      <ProjectHooksFile overview={overview} />
      <ProjectPlugins overview={overview} />
      {overview.hooks.length === 0 && <div class="muted">{t("hooksNone")}</div>}
      <ul class="provider-list">
        {overview.hooks.map((hook, index) => (
          <li key={index} class={`provider-row${hook.trusted ? "" : " disabled"}`} data-hook-source={hook.source}>
            <div class="provider-name">
              {hook.event}
              {hook.matcher && <span class="badge">{hook.matcher}</span>}
              <span class="badge">{t(sourceText[hook.source] ?? "hookSourceGlobal")}</span>
              {!hook.trusted && <span class="badge">{t("hooksUntrusted")}</span>}
            </div>
            <div class="muted small mono">{hook.command}</div>
          </li>
        ))}
      </ul>
    </section>
  );
}

// The files' texts as last read: the editor starts again from them whenever they change.
const memoryKey = (files: GlobalMemory) => `${files.memory_content}\n${files.instructions_content}`;

function MemoryEditor({ files, saved, onSaved, onEdit }: { files: GlobalMemory; saved: boolean; onSaved: () => void; onEdit: () => void }) {
  const [texts, setTexts] = useState({ memory: files.memory_content, instructions: files.instructions_content });
  const save = async () => {
    if (await saveMemory(texts.memory, texts.instructions)) onSaved();
  };
  const field = (name: "memory" | "instructions", label: string) => (
    <label class="field">
      <span>{label}</span>
      <textarea
        name={name}
        rows={8}
        value={texts[name]}
        onInput={(event) => {
          onEdit();
          setTexts({ ...texts, [name]: (event.target as HTMLTextAreaElement).value });
        }}
      />
    </label>
  );
  return (
    <>
      {field("memory", t("memoryFile", { path: files.memory_path }))}
      {field("instructions", t("instructionsFile", { path: files.instructions_path }))}
      <div class="editor-actions">
        {saved && (
          <span class="muted small" role="status">
            {t("saved")}
          </span>
        )}
        <button class="primary" data-action="save-memory" onClick={() => void save()}>
          {t("save")}
        </button>
      </div>
    </>
  );
}

export function MemorySettings() {
  const files = useSignal(memory);
  // The files' texts that a save stored: the note outlives the editor's new start on them.
  const [savedAs, setSavedAs] = useState<string | null>(null);
  useEffect(() => void loadMemory(), []);
  const key = files && memoryKey(files);
  return (
    <section data-testid="memory-settings">
      <p class="muted">{t("memoryBody")}</p>
      {files && (
        <MemoryEditor
          key={key}
          files={files}
          saved={savedAs !== null && savedAs === key}
          onSaved={() => {
            const stored = memory.get();
            setSavedAs(stored && memoryKey(stored));
          }}
          onEdit={() => setSavedAs(null)}
        />
      )}
    </section>
  );
}

export function PermissionSettings() {
  const rules = useSignal(permissionRules);
  const history = useSignal(approvalHistory);
  // What the last prefix added came to, until the field is edited again.
  const [added, setAdded] = useState<PrefixAdded | null>(null);
  useEffect(() => void loadPermissions(), []);
  if (!rules) return null;
  const addPrefix = async (prefix: string) => {
    const result = await addPrefixRule(rules, prefix, Math.floor(Date.now() / 1000));
    setAdded(result);
    return result.outcome === "kept";
  };
  return (
    <section data-testid="permission-settings">
      <label class="check">
        <input
          type="checkbox"
          name="safeCommands"
          checked={rules.safe_commands_enabled}
          onChange={(event) => void savePermissionRules({ ...rules, safe_commands_enabled: (event.target as HTMLInputElement).checked })}
        />
        {t("safeCommands")}
      </label>
      {rules.safe_commands_enabled && <div class="muted small mono">{rules.safe_commands.join("  ")}</div>}
      <h3>{t("prefixRules")}</h3>
      {rules.prefix_rules.length === 0 && <div class="muted">{t("prefixRulesNone")}</div>}
      <ul class="provider-list">
        {rules.prefix_rules.map((rule) => (
          <li key={rule.prefix} class="provider-row" data-prefix={rule.prefix}>
            <div class="provider-name mono">{rule.prefix}</div>
            <div class="provider-actions">
              <button class="link danger" data-action="remove-prefix" onClick={() => void savePermissionRules(withoutPrefixRule(rules, rule.prefix))}>
                {t("remove")}
              </button>
            </div>
          </li>
        ))}
      </ul>
      <AddRow
        name="prefix"
        placeholder={t("prefixRuleHint")}
        label={t("prefixRules")}
        action="add-prefix"
        button={t("prefixRuleAdd")}
        onAdd={addPrefix}
        onEdit={() => setAdded(null)}
      />
      {added?.outcome === "refused" && (
        <div class="field-error" data-error="prefix" role="alert">
          {t("prefixRuleRefused")}
        </div>
      )}
      {added?.outcome === "kept" && added.storedAs && (
        <div class="muted small" role="status" data-testid="prefix-stored-as">
          {t("prefixRuleStoredAs", { prefix: added.storedAs })}
        </div>
      )}
      <h3>{t("approvalHistory")}</h3>
      {history.length === 0 && <div class="muted">{t("approvalHistoryNone")}</div>}
      {history.length > 0 && (
        <table class="history" data-testid="approval-history">
          <thead>
            <tr>
              <th>{t("approvalWhen")}</th>
              <th>{t("approvalCommand")}</th>
              <th>{t("approvalState")}</th>
              <th>{t("approvalResolvedBy")}</th>
            </tr>
          </thead>
          <tbody>
            {history.map((item, index) => (
              <tr key={index} data-state={item.state}>
                <td>{dateTime(item.ts)}</td>
                <td class="mono">{item.command_name ?? item.tool ?? ""}</td>
                <td>{shownAs(approvalStateText, item.state)}</td>
                <td>{shownAs(resolvedByText, item.resolved_by)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

const themes: [string, TextKey][] = [
  ["light", "themeLight"],
  ["dark", "themeDark"],
  ["system", "themeSystem"],
];
const textSizes: [string, TextKey][] = [
  ["extra_small", "textSizeExtraSmall"],
  ["small", "textSizeSmall"],
  ["default", "textSizeDefault"],
  ["large", "textSizeLarge"],
  ["extra_large", "textSizeExtraLarge"],
];
type PreferenceSwitch =
  | "notify_on_turn_complete"
  | "notify_popup"
  | "notify_taskbar_flash"
  | "notify_sound"
  | "auto_preview_enabled"
  | "worktree_auto_delete"
  | "developer_options_enabled";
const switches: [PreferenceSwitch, TextKey][] = [
  ["notify_on_turn_complete", "prefNotify"],
  ["notify_popup", "prefNotifyPopup"],
  ["notify_taskbar_flash", "prefNotifyFlash"],
  ["notify_sound", "prefSound"],
  ["auto_preview_enabled", "prefAutoPreview"],
  ["worktree_auto_delete", "prefWorktreeAutoDelete"],
  ["developer_options_enabled", "prefDeveloper"],
];

export function PreferenceSettings() {
  const prefs = useSignal(preferences);
  useEffect(() => void loadPreferences(), []);
  if (!prefs) return null;
  const pick = (name: string, value: string, choices: [string, TextKey][], key: "theme" | "interface_text_size") => (
    <label class="field">
      <span>{t(name as TextKey)}</span>
      <select name={key} value={value} onChange={(event) => void patchPreferences(choicePatch(key, (event.target as HTMLSelectElement).value))}>
        {choices.map(([choice, text]) => (
          <option key={choice} value={choice}>
            {t(text)}
          </option>
        ))}
      </select>
    </label>
  );
  return (
    <section data-testid="preference-settings">
      {pick("prefTheme", prefs.theme, themes, "theme")}
      {pick("prefTextSize", prefs.interface_text_size, textSizes, "interface_text_size")}
      <label class="field">
        <span>{t("prefCodeFontSize")}</span>
        <input
          name="code_font_size"
          type="number"
          min={10}
          max={24}
          value={prefs.code_font_size}
          onChange={async (event) => {
            const field = event.currentTarget as HTMLInputElement;
            const size = codeFontSizeOf(field.value);
            if (size !== null) await patchPreferences({ code_font_size: size });
            // The field shows the size kept, whatever was typed: the page does not draw a value
            // that equals the one it drew before.
            field.value = String(preferences.get()?.code_font_size ?? prefs.code_font_size);
          }}
        />
      </label>
      {switches.map(([key, text]) => (
        <label key={key} class="check">
          <input type="checkbox" name={key} checked={prefs[key]} onChange={(event) => void patchPreferences({ [key]: (event.target as HTMLInputElement).checked })} />
          {t(text)}
        </label>
      ))}
      <RevisionAuthorSetting />
      <DesktopConfigFile />
      {prefs.developer_options_enabled && <DeveloperOptions />}
    </section>
  );
}
