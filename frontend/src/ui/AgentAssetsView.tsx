import { useEffect, useState } from "preact/hooks";
import { t } from "../i18n";
import { agentAssets, generateProfile, loadAgentAssets, scanAgentAssets, toolsInOrder, type AssetKindStat } from "../state/agentAssets";
import { useSignal } from "../state/signal";
import { dateTime } from "./format";
import { Markdown } from "./Markdown";

const count = (stat: AssetKindStat | undefined) => String(stat?.files ?? 0);

// The agent-assets inventory: the tools found with their sessions, skills, commands and
// configuration files, the facts drawn from them, and the profile a model writes from the facts.
export function AgentAssetsView() {
  const state = useSignal(agentAssets);
  const [preference, setPreference] = useState("");
  useEffect(() => void loadAgentAssets(), []);
  const snapshot = state.snapshot;
  return (
    <section class="agent-assets" data-testid="agent-assets">
      <p class="muted">{t("assetsBody")}</p>
      <button class="primary" data-action="scan-assets" disabled={state.scanning} onClick={() => void scanAgentAssets()}>
        {state.scanning ? t("assetsScanning") : t("assetsScan")}
      </button>
      {state.scanError && (
        <div class="field-error" role="alert" data-testid="assets-error">
          {state.scanError}
        </div>
      )}
      {snapshot && (
        <>
          <div class="muted small">{t("assetsScannedAt", { time: dateTime(snapshot.scanned_at_ms) })}</div>
          <table class="assets-table" data-testid="assets-tools">
            <thead>
              <tr>
                <th>{t("assetsTool")}</th>
                <th>{t("assetsSessions")}</th>
                <th>{t("assetsSkills")}</th>
                <th>{t("assetsCommands")}</th>
                <th>{t("assetsConfigs")}</th>
              </tr>
            </thead>
            <tbody>
              {toolsInOrder(snapshot).map((tool) => (
                <tr key={tool.tool} data-tool={tool.tool} class={tool.installed ? "" : "muted"}>
                  <td title={tool.home_dir}>
                    {tool.display_name}
                    {!tool.installed && <span class="badge">{t("assetsNotInstalled")}</span>}
                  </td>
                  <td>{count(tool.inventory?.sessions)}</td>
                  <td>{count(tool.inventory?.skills)}</td>
                  <td>{count(tool.inventory?.commands)}</td>
                  <td>{count(tool.inventory?.configs)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {snapshot.facts.length > 0 && (
            <>
              <h3>{t("assetsFacts")}</h3>
              <ul class="assets-facts" data-testid="assets-facts">
                {snapshot.facts.map((fact) => (
                  <li key={fact.id}>{fact.text}</li>
                ))}
              </ul>
            </>
          )}
          <h3>{t("profileTitle")}</h3>
          <label class="field">
            <span>{t("profilePreference")}</span>
            <textarea name="preference" rows={2} value={preference} placeholder={t("profilePreferenceHint")} onInput={(event) => setPreference((event.target as HTMLTextAreaElement).value)} />
          </label>
          <button class="secondary" data-action="generate-profile" disabled={state.generating} onClick={() => void generateProfile(preference)}>
            {state.generating ? t("profileGenerating") : t("profileGenerate")}
          </button>
          {state.profileError && (
            <div class="field-error" role="alert" data-testid="profile-error">
              {t("profileFailed", { error: state.profileError })}
            </div>
          )}
        </>
      )}
      {state.profile && (
        <div class="assets-profile" data-testid="assets-profile">
          <div class="muted small">{t("profileBy", { model: state.profile.model })}</div>
          {state.profile.note && <div class="muted small">{state.profile.note}</div>}
          <Markdown text={state.profile.markdown} />
        </div>
      )}
    </section>
  );
}
