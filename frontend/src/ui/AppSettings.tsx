import { useEffect, useState } from "preact/hooks";
import { t, type TextKey } from "../i18n";
import {
  about,
  buildChannel,
  changeDebugConfig,
  debugConfig,
  loadAbout,
  loadDebugConfig,
  loadRevisionAuthor,
  loadWebSearch,
  openDataFolder,
  resetAppData,
  revisionAuthor,
  saveRevisionAuthor,
  saveWebSearchKey,
  settingErrors,
  webSearch,
  type SettingError,
} from "../state/appSettings";
import { openDesktopConfigFile, openInFailure } from "../state/openIn";
import { useSignal } from "../state/signal";

function SettingFailure({ which }: { which: SettingError }) {
  const errors = useSignal(settingErrors);
  if (!errors[which]) return null;
  return (
    <div class="field-error" role="alert" data-testid={`${which}-error`}>
      {errors[which]}
    </div>
  );
}

// The web search's key: shown masked once stored, replaced or cleared.
export function WebSearchSettings() {
  const config = useSignal(webSearch);
  const [key, setKey] = useState("");
  useEffect(() => void loadWebSearch(), []);
  const save = async (value: string | null) => {
    if (await saveWebSearchKey(value)) setKey("");
  };
  return (
    <section data-testid="web-search-settings">
      <p class="muted">{t("webSearchBody")}</p>
      <div data-testid="web-search-state" data-configured={config ? String(config.configured) : ""}>
        {config && (config.configured ? t("webSearchConfigured", { key: config.api_key_masked ?? "" }) : t("webSearchNotConfigured"))}
      </div>
      <div class="key-row">
        <input
          name="webSearchKey"
          type="password"
          autocomplete="off"
          value={key}
          placeholder={t("webSearchKey")}
          aria-label={t("webSearchKey")}
          onInput={(event) => setKey((event.target as HTMLInputElement).value)}
        />
        <button class="primary" data-action="save-web-search" onClick={() => void save(key)}>
          {t("save")}
        </button>
        {config?.configured && (
          <button class="secondary" data-action="clear-web-search" onClick={() => void save(null)}>
            {t("webSearchClear")}
          </button>
        )}
      </div>
      <SettingFailure which="webSearch" />
    </section>
  );
}

const channels: [string, TextKey][] = [
  ["release", "updateChannelRelease"],
  ["beta", "updateChannelBeta"],
  ["debug", "updateChannelDebug"],
];

// The channel the update check follows; a switch is installed by the next check.
export function UpdateChannelSetting() {
  const config = useSignal(debugConfig);
  const build = useSignal(buildChannel);
  useEffect(() => void loadDebugConfig(), []);
  if (!config) return <SettingFailure which="debug" />;
  return (
    <div data-testid="update-channel">
      <label class="field">
        <span>{t("updateChannel")}</span>
        <select name="updaterChannel" value={config.updater_channel} onChange={(event) => void changeDebugConfig({ updater_channel: (event.target as HTMLSelectElement).value })}>
          {channels.map(([value, text]) => (
            <option key={value} value={value}>
              {t(text)}
            </option>
          ))}
        </select>
      </label>
      {build && <div class="muted small">{t("buildChannel", { channel: build })}</div>}
      {config.channel_reinstall_pending && (
        <div class="muted small" data-testid="channel-pending">
          {t("updateChannelPending")}
        </div>
      )}
      <SettingFailure which="debug" />
    </div>
  );
}

const developerSwitches: ["sign_enabled" | "telemetry_sign" | "vintrel_market_enabled", TextKey][] = [
  ["sign_enabled", "developerSign"],
  ["telemetry_sign", "developerTelemetrySign"],
  ["vintrel_market_enabled", "developerMarket"],
];

// The debug switches, shown while the developer options are on.
export function DeveloperOptions() {
  const config = useSignal(debugConfig);
  useEffect(() => void loadDebugConfig(), []);
  if (!config) return <SettingFailure which="debug" />;
  const env = (key: "sorbel_env" | "telemetry_env", text: TextKey) => (
    <label class="field">
      <span>{t(text)}</span>
      <input
        name={key}
        value={config[key]}
        onChange={(event) => void changeDebugConfig({ [key]: (event.target as HTMLInputElement).value.trim() })}
      />
    </label>
  );
  return (
    <div class="developer-options" data-testid="developer-options">
      <h3>{t("developerTitle")}</h3>
      {developerSwitches.map(([key, text]) => (
        <label key={key} class="check">
          <input type="checkbox" name={key} checked={config[key]} onChange={(event) => void changeDebugConfig({ [key]: (event.target as HTMLInputElement).checked })} />
          {t(text)}
        </label>
      ))}
      {env("sorbel_env", "developerSorbelEnv")}
      {env("telemetry_env", "developerTelemetryEnv")}
      <SettingFailure which="debug" />
    </div>
  );
}

// The author of the agent's commits.
export function RevisionAuthorSetting() {
  const stored = useSignal(revisionAuthor);
  const [author, setAuthor] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  useEffect(() => void loadRevisionAuthor(), []);
  const value = author ?? stored ?? "";
  return (
    <div data-testid="revision-author">
      <label class="field">
        <span>{t("revisionAuthor")}</span>
        <input
          name="revisionAuthor"
          value={value}
          onInput={(event) => {
            setAuthor((event.target as HTMLInputElement).value);
            setSaved(false);
          }}
        />
      </label>
      <div class="muted small">{t("revisionAuthorBody")}</div>
      <button
        class="secondary"
        data-action="save-revision-author"
        onClick={async () => {
          if (await saveRevisionAuthor(value)) {
            setAuthor(null);
            setSaved(true);
          }
        }}
      >
        {t("save")}
      </button>
      {saved && <span class="muted small">{t("revisionAuthorSaved")}</span>}
      <SettingFailure which="author" />
    </div>
  );
}

// The desktop configuration (the "open in" default among other things) in the user's editor.
export function DesktopConfigFile() {
  const failure = useSignal(openInFailure);
  return (
    <div class="editor-actions">
      <button class="link" data-action="open-desktop-config" onClick={() => void openDesktopConfigFile()}>
        {t("desktopConfigOpen")}
      </button>
      {failure?.place === "desktop-config" && (
        <div class="field-error" role="alert">
          {failure.error}
        </div>
      )}
    </div>
  );
}

// The installation's facts: versions, the data folder (opened on request) and the device id.
export function AboutApp() {
  const facts = useSignal(about);
  useEffect(() => void loadAbout(), []);
  if (!facts) return null;
  return (
    <div data-testid="about-app">
      <h3>{t("aboutTitle")}</h3>
      <div class="muted small">{t("aboutVersion", { version: facts.version, engine: facts.engine })}</div>
      <div class="muted small">
        {t("aboutDataFolder")} <code>{facts.dataFolder}</code>{" "}
        <button class="link" data-action="open-data-folder" onClick={() => void openDataFolder()}>
          {t("aboutOpenDataFolder")}
        </button>
      </div>
      <div class="muted small">{t("aboutDeviceId", { id: facts.deviceId })}</div>
      <div class="editor-actions">
        <button class="danger" data-action="reset-app-data" onClick={() => void resetAppData()}>
          {t("aboutResetData")}
        </button>
      </div>
      <SettingFailure which="reset" />
    </div>
  );
}
