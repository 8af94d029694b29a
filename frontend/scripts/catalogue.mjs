// What the generators of the front end's typed catalogues share: reading one of the shell's
// tab-separated catalogue files, and writing a generated file only when it changes.
//
//   const rows = readRows("gen-ipc", "../app/lib/ipc/commands.tsv", 6);
//   for (const { line, cells } of rows) ...
//   writeIfChanged("generated/catalogue.ts", text);
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";

// The TypeScript type of each scalar type the catalogues write.
export const scalarTypes = {
  text: "string",
  bool: "boolean",
  u16: "number",
  u32: "number",
  u64: "number",
  i64: "number",
  number: "number",
  text_list: "string[]",
  json: "unknown",
};

// Stops the generator with the file, line and reason, as the native generators do.
export function failer(tool, input) {
  return (line, why) => {
    console.error(`${tool}: ${input}:${line}: ${why}`);
    process.exit(1);
  };
}

// The rows of the file, comment and blank lines left out, each split into exactly `columns`
// cells (a row with another count stops the generator).
export function readRows(tool, input, columns) {
  const fail = failer(tool, input);
  const rows = [];
  readFileSync(input, "utf8")
    .split("\n")
    .forEach((raw, index) => {
      const line = index + 1;
      if (raw === "" || raw.startsWith("#")) return;
      const cells = raw.split("\t");
      if (cells.length !== columns) fail(line, `expected ${columns} tab-separated columns, found ${cells.length}`);
      rows.push({ line, cells });
    });
  return rows;
}

// Rewritten only when it changes, so that the builds that watch it do not redo their work.
export function writeIfChanged(output, text) {
  if (!existsSync(output) || readFileSync(output, "utf8") !== text) {
    mkdirSync(dirname(output), { recursive: true });
    writeFileSync(output, text);
  }
}
