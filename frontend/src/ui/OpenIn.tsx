// The "open in" part of a project's or a session's menu: the applications found installed (the
// default first), and showing the folder in the file manager; and the refusal of the last one,
// shown under the row it was asked from.
import { useEffect } from "preact/hooks";
import { t } from "../i18n";
import { defaultOpenTarget, loadOpenTargets, openFolderIn, openInFailure, openTargets, revealFolder } from "../state/openIn";
import { useSignal } from "../state/signal";

export function OpenInItems({ place, path, onDone }: { place: string; path: string; onDone: () => void }) {
  const targets = useSignal(openTargets);
  const chosen = useSignal(defaultOpenTarget);
  useEffect(() => void loadOpenTargets(), []);
  const ordered = [...(targets ?? [])].sort((a, b) => Number(b.value === chosen) - Number(a.value === chosen));
  const run = (work: () => Promise<void>) => () => {
    onDone();
    void work();
  };
  return (
    <div class="menu-group" data-testid="open-in">
      <div class="menu-title muted small">{t("openIn")}</div>
      {ordered.map((target) => (
        <button key={target.value} role="menuitem" data-action="open-in" data-target={target.value} onClick={run(() => openFolderIn(place, path, target.value))}>
          {target.icon && <img class="open-in-icon" src={target.icon} alt="" />}
          {target.label}
          {target.value === chosen && <span class="muted small"> · {t("openInDefault")}</span>}
        </button>
      ))}
      {targets && targets.length === 0 && <div class="muted small">{t("openInNone")}</div>}
      <OpenInFailure place="open-targets" />
      <button role="menuitem" data-action="reveal-folder" onClick={run(() => revealFolder(place, path))}>
        {t("revealFolder")}
      </button>
    </div>
  );
}

export function OpenInFailure({ place }: { place: string }) {
  const failure = useSignal(openInFailure);
  if (!failure || failure.place !== place) return null;
  return (
    <div class="field-error small" role="alert" data-testid="open-in-error">
      {failure.error}
    </div>
  );
}
