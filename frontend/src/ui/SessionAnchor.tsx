// The session header's expert and capability anchor: what the session is pinned to, as the shell
// reports it now, and pickers that change both.
import { useEffect, useState } from "preact/hooks";
import { t } from "../i18n";
import type { AnchorStatusView, SessionMeta } from "../ipc/types";
import { anchorStatus, setAnchor, setExpert } from "../state/agentSettings";
import { capabilities, experts, loadCapabilities, loadExperts } from "../state/extensions";
import { useSignal } from "../state/signal";

// The anchor's label: its capability's name and version, or why it no longer holds.
// "ready" holds as anchored; "drift_hash" and "drift_version" have changed since; "removed" and
// "unavailable" no longer serve.
export function anchorLabel(id: string, status: AnchorStatusView | null): string {
  if (!status) return id;
  if (status.kind === "removed" || status.kind === "unavailable") return `${id} · ${t("anchorRemoved")}`;
  const name = status.display_zh || id;
  const version = status.current_version ? ` ${status.current_version}` : "";
  return status.kind.startsWith("drift") ? `${name}${version} · ${t("anchorChanged")}` : `${name}${version}`;
}

export function SessionAnchor({ session }: { session: SessionMeta }) {
  const expertList = useSignal(experts);
  const offered = useSignal(capabilities)?.capabilities.filter((c) => c.added) ?? [];
  const [status, setStatus] = useState<AnchorStatusView | null>(null);
  // Read once; the plugin screens read both again after every change of the plugins.
  useEffect(() => {
    if (!window.__KELVANE__) return;
    if (!capabilities.get()) void loadCapabilities();
    if (!experts.get().length) void loadExperts();
  }, []);
  useEffect(() => {
    let current = true;
    void anchorStatus(session).then((found) => current && setStatus(found));
    return () => {
      current = false;
    };
  }, [session.id, session.anchor_capability_id]);
  const anchor = session.anchor_capability_id ?? "";
  const expert = session.expert ?? "";
  return (
    <div class="session-anchor">
      <select
        data-testid="anchor-picker"
        aria-label={t("sessionAnchor")}
        title={t("sessionAnchor")}
        value={anchor}
        onChange={(event) => void setAnchor(session, (event.target as HTMLSelectElement).value || null)}
      >
        <option value="">{t("noAnchor")}</option>
        {anchor && !offered.some((c) => c.id === anchor) && <option value={anchor}>{anchorLabel(anchor, status)}</option>}
        {offered.map((c) => (
          <option key={c.id} value={c.id}>
            {c.id === anchor ? anchorLabel(anchor, status) : c.display_zh || c.id}
          </option>
        ))}
      </select>
      <select
        data-testid="expert-picker"
        aria-label={t("sessionExpert")}
        title={t("sessionExpert")}
        value={expert}
        onChange={(event) => void setExpert(session, (event.target as HTMLSelectElement).value || null)}
      >
        <option value="">{t("noExpert")}</option>
        {expert && !expertList.some((e) => e.id === expert) && <option value={expert}>{expert}</option>}
        {expertList.map((e) => (
          <option key={e.id} value={e.id}>
            {e.name}
          </option>
        ))}
      </select>
    </div>
  );
}
