import { t, type TextKey } from "../i18n";
import type { PermissionMode, SessionMeta } from "../ipc/types";
import { sessionScope, toggleScope } from "../state/scope";
import { useSignal } from "../state/signal";
import { providersConfig, updateSessionSettings } from "../state/settings";
import type { ProvidersConfig } from "../settings/providerForm";

export const permissionModes: [PermissionMode, TextKey][] = [
  ["plan", "modePlan"],
  ["manual", "modeManual"],
  ["accept_edits", "modeAcceptEdits"],
  ["auto", "modeAuto"],
];

// The reasoning-effort levels the engine knows, in its order; "" is the model's default.
export const reasoningEfforts: [string, TextKey][] = [
  ["", "effortDefault"],
  ["low", "effortLow"],
  ["medium", "effortMedium"],
  ["high", "effortHigh"],
  ["xhigh", "effortXHigh"],
  ["max", "effortMax"],
];

const separator = "\n";

// Each enabled provider's models, as the picker lists them; the default provider (the one a new
// session starts on) says so.
export function modelChoices(
  config: ProvidersConfig | null,
): { provider: string; label: string; models: string[]; isDefault: boolean }[] {
  if (!config) return [];
  return Object.entries(config.providers)
    .filter(([, p]) => !p.disabled)
    .map(([id, p]) => ({
      provider: id,
      label: p.display_name || id,
      models: p.models.map((m) => m.model).filter(Boolean),
      isDefault: id === config.default_provider,
    }))
    .filter((choice) => choice.models.length > 0);
}

// A header picker over fixed choices; a stored value that is none of them is shown as it is.
function ChoicePicker(props: { name: string; label: string; value: string; choices: [string, TextKey][]; onPick: (value: string) => void }) {
  const { name, label, value, choices, onPick } = props;
  return (
    <select
      class={`${name}-picker`}
      data-testid={`${name}-picker`}
      aria-label={label}
      title={label}
      value={value}
      onChange={(event) => onPick((event.target as HTMLSelectElement).value)}
    >
      {choices.map(([choice, text]) => (
        <option key={choice} value={choice}>
          {t(text)}
        </option>
      ))}
      {!choices.some(([choice]) => choice === value) && <option value={value}>{value}</option>}
    </select>
  );
}

// The folders the session's agent works in, each with whether it can be reached now.
function ScopeFolders({ session }: { session: SessionMeta }) {
  const shown = useSignal(sessionScope);
  const open = shown?.sessionId === session.id ? shown : null;
  return (
    <span class="scope-folders">
      <button class="link" data-action="show-scope" aria-expanded={!!open} onClick={() => void toggleScope(session)}>
        {t("scopeFolders")}
      </button>
      {open && (
        <ul class="muted small" data-testid="session-scope">
          {open.error && (
            <li class="field-error" role="alert">
              {open.error}
            </li>
          )}
          {open.scope?.accessible_roots.map((root) => (
            <li key={root.path} data-path={root.path} data-available={root.available}>
              {root.name} <code>{root.path}</code>
              {root.is_task_root ? ` · ${t("scopeTaskRoot")}` : ""}
              {root.available ? "" : ` · ${t("scopeUnavailable")}`}
            </li>
          ))}
        </ul>
      )}
    </span>
  );
}

export function SessionSettings({ session }: { session: SessionMeta }) {
  const config = useSignal(providersConfig);
  const choices = modelChoices(config);
  const chosen = session.provider && session.model ? `${session.provider}${separator}${session.model}` : "";
  const known = choices.some((c) => c.provider === session.provider && c.models.includes(session.model ?? ""));
  return (
    <div class="session-settings">
      <select
        class="model-picker"
        data-testid="model-picker"
        aria-label={t("sessionModel")}
        title={t("sessionModel")}
        value={chosen}
        onChange={(event) => {
          const [provider, model] = (event.target as HTMLSelectElement).value.split(separator);
          if (provider && model) void updateSessionSettings(session, { provider, model });
        }}
      >
        {!chosen && <option value="">{t("hostedModel")}</option>}
        {chosen && !known && <option value={chosen}>{`${session.provider} / ${session.model}`}</option>}
        {choices.map((choice) => (
          <optgroup key={choice.provider} label={choice.isDefault ? t("defaultProviderGroup", { name: choice.label }) : choice.label}>
            {choice.models.map((model) => (
              <option key={model} value={`${choice.provider}${separator}${model}`} data-provider={choice.provider} data-model={model}>
                {`${choice.label} / ${model}`}
              </option>
            ))}
          </optgroup>
        ))}
      </select>
      <ChoicePicker
        name="effort"
        label={t("reasoningEffort")}
        value={session.reasoning_effort ?? ""}
        choices={reasoningEfforts}
        onPick={(reasoningEffort) => void updateSessionSettings(session, { reasoningEffort })}
      />
      <ChoicePicker
        name="mode"
        label={t("permissionMode")}
        value={session.permission_mode}
        choices={permissionModes}
        onPick={(mode) => void updateSessionSettings(session, { permissionMode: mode as PermissionMode })}
      />
      {session.kind === "project" && <ScopeFolders session={session} />}
    </div>
  );
}
