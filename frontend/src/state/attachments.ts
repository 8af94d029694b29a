// Files attached to a message in the composer, chosen in the native picker or dropped into the
// window. The shell prepares each: an image comes back inline and goes with the message as an
// image; any other file is copied into the project's "attachments" folder (a folder is named
// where it is), and the message names its path for the agent to read.
import { invoke, invokeRaw } from "../ipc/client";
import type { DisplayImage, PreparedAttachment } from "../ipc/types";
import { t } from "../i18n";
import { report } from "./app";
import { signal } from "./signal";

export interface AttachedFile {
  // The path the agent is given: relative to the project when it lies inside.
  path: string;
  name: string;
  isDir: boolean;
}

export interface Attachments {
  images: DisplayImage[];
  files: AttachedFile[];
}

export const noAttachments: Attachments = { images: [], files: [] };

export function sortPrepared(prepared: PreparedAttachment[]): Attachments {
  const out: Attachments = { images: [], files: [] };
  for (const item of prepared) {
    if (item.kind === "image") out.images.push({ mediaType: item.media_type, data: item.data });
    else out.files.push({ path: item.relative_path, name: item.file_name, isDir: item.is_dir });
  }
  return out;
}

// The message as sent: its text, then one line naming the attached files.
export function withAttachedFiles(text: string, files: AttachedFile[]): string {
  if (!files.length) return text;
  const line = t("attachedFiles", { paths: files.map((f) => f.path).join(", ") });
  return text.trim() ? `${text}\n\n${line}` : line;
}

// The file name as the drop header carries it: UTF-8 in standard base64.
export function fileNameHeader(name: string): string {
  let binary = "";
  for (const byte of new TextEncoder().encode(name)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

// Each source prepared for the project; `names` are what the user knows the sources by (a dropped
// file is staged under a name of the shell's own).
async function prepareAll(sources: string[], projectPath: string, names: string[] = []): Promise<Attachments> {
  const prepared: PreparedAttachment[] = [];
  for (const [index, sourcePath] of sources.entries()) {
    try {
      const item = await invoke("prepare_attachment", { sourcePath, projectPath });
      prepared.push(names[index] !== undefined ? { ...item, file_name: names[index] } : item);
    } catch (error) {
      report(error);
    }
  }
  return sortPrepared(prepared);
}

// The files and folders the user picks in the native chooser; nothing when cancelled.
export async function pickAttachments(projectPath: string): Promise<Attachments> {
  try {
    const picked = await invoke("attachment_pick_paths", {});
    return picked?.length ? prepareAll(picked, projectPath) : noAttachments;
  } catch (error) {
    report(error);
    return noAttachments;
  }
}

function bytesOf(file: File): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(file);
  });
}

// Files dropped into the window: each is staged by the shell from its bytes, then prepared.
export async function dropAttachments(files: File[], projectPath: string): Promise<Attachments> {
  const staged: string[] = [];
  const names: string[] = [];
  for (const file of files) {
    try {
      const bytes = await bytesOf(file);
      staged.push(await invokeRaw("stage_dropped_attachment", bytes, { "x-kelvane-file-name": fileNameHeader(file.name) }));
      names.push(file.name);
    } catch (error) {
      report(error);
    }
  }
  return staged.length ? prepareAll(staged, projectPath, names) : noAttachments;
}

// Attachments offered to the composer from elsewhere in the page (a picture of the preview): the
// composer takes them into the next message and empties the offer.
export const offered = signal<Attachments>(noAttachments);

export function offerAttachments(added: Attachments): void {
  const now = offered.get();
  offered.set({ images: [...now.images, ...added.images], files: [...now.files, ...added.files] });
}
