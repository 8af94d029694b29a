// The hooks page's ways to edit a hooks file: the project's file in the user's editor, the
// global one's folder in the file manager; a refusal under the file it was about.
import { useEffect } from "preact/hooks";
import { t } from "../i18n";
import { loadOpenTargets, openFileInEditor, openFolderOf } from "../state/openIn";
import { OpenInFailure } from "./OpenIn";

export function HooksFileActions({ path, inProject }: { path: string; inProject: boolean }) {
  useEffect(() => void loadOpenTargets(), []);
  return (
    <div class="editor-actions" data-hooks-file={path}>
      {inProject && (
        <button class="link" data-action="edit-hooks-file" onClick={() => void openFileInEditor(path)}>
          {t("hooksOpenFile")}
        </button>
      )}
      <button class="link" data-action="open-hooks-folder" onClick={() => void openFolderOf(path)}>
        {t("hooksOpenFolder")}
      </button>
      <OpenInFailure place={`file:${path}`} />
    </div>
  );
}
