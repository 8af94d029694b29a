// The page's own code holds no Chinese outside its catalogue: a text or separator written into a
// view shows in Chinese on the English page too. Comments are left out, and so are the literals
// that are never shown, each named here with its reason.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const src = resolve(__dirname, "..", "src");
// The catalogue's own files.
const catalogueFiles = new Set(["i18n.ts", "accountTexts.ts", "capabilityTexts.ts", "deskTexts.ts", "sessionTexts.ts"]);
// Literals that are compared with or read from what the shell or the user wrote, never shown.
const notShown = new Map([
  ["state/appSettings.ts", 'const resetCancelled = new Set(["用户已取消", "Cancelled by the user"]);'],
  ["state/bots.ts", "for (const part of text.split(/[\\n,，]/)) {"],
]);
// Ideographs, kana, hangul, CJK and full-width punctuation.
const cjk = /[\u2e80-\u9fff\uac00-\ud7af\uf900-\ufaff\ufe30-\ufe4f\uff00-\uffef]/;

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) && !catalogueFiles.has(name) ? [path] : [];
  });
}

// The lines of `text` with their comments taken out ("//" to the end of a line, "/* ... */").
function code(text: string): string[] {
  return text
    .replace(/\/\*[\s\S]*?\*\//g, "")
    .split("\n")
    .map((line) => line.replace(/(^|[^:"'`\\])\/\/.*$/, "$1"));
}

describe("the page's code", () => {
  it("writes no Chinese outside the catalogue", () => {
    const found: string[] = [];
    for (const file of sources(src)) {
      const name = relative(src, file);
      for (const line of code(readFileSync(file, "utf8"))) {
        if (!cjk.test(line) || notShown.get(name) === line.trim()) continue;
        found.push(`${name}: ${line.trim()}`);
      }
    }
    expect(found).toEqual([]);
  });
});
