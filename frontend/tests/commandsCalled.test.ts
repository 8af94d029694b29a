// Every command of the shell's catalogue is reached from the page, or the catalogue says why not:
// "host-only" (it serves the shell or another command) or "not yet" (the page has no control for
// it, and the README's "What it does not do yet" names it). A command added to the catalogue
// without a control, or a mark left behind once a control calls it, fails here.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { channels } from "../src/state/bots";

const root = resolve(__dirname, "..", "..");
const catalogue = readFileSync(join(root, "app/lib/ipc/commands.tsv"), "utf8").split("\n");
const commands = catalogue.filter((line) => line !== "" && !line.startsWith("#")).map((line) => line.split("\t")[0]);

// "#<tab>host-only<tab>name<tab>reason" and "#<tab>not yet<tab>name<tab>reason".
const marks = new Map<string, { mark: string; reason: string }>();
for (const line of catalogue) {
  const found = /^#\t(host-only|not yet)\t([a-z0-9_]+)\t(.+)$/.exec(line);
  if (found) marks.set(found[2], { mark: found[1], reason: found[3].trim() });
}

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) ? [readFileSync(path, "utf8")] : [];
  });
}
const page = sources(join(root, "frontend/src")).join("\n");
const literals = new Set([...page.matchAll(/"([a-z][a-z0-9_]*)"/g)].map((found) => found[1]));
// The chat channels' commands are named "<channel>_<verb>" from the channel and the verb the
// bots' state passes (`call(channel, "bots_list", ...)`).
const botsSource = readFileSync(join(root, "frontend/src/state/bots.ts"), "utf8");
const verbs = [...botsSource.matchAll(/call\(\w+, "([a-z_]+)"/g)].map((found) => found[1]);
for (const { channel } of channels) for (const verb of verbs) literals.add(`${channel}_${verb}`);

const readme = readFileSync(join(root, "README.md"), "utf8");
const notYet = readme.slice(readme.indexOf("## What it does not do yet"));

describe("the command catalogue and the page", () => {
  it("calls every command that is not marked, and marks none it calls", () => {
    const uncalled = commands.filter((name) => !literals.has(name) && !marks.has(name));
    const calledYetMarked = commands.filter((name) => literals.has(name) && marks.has(name));
    expect({ uncalled, calledYetMarked }).toEqual({ uncalled: [], calledYetMarked: [] });
  });

  it("marks only commands of the catalogue, each with its reason", () => {
    expect([...marks.keys()].filter((name) => !commands.includes(name))).toEqual([]);
    for (const [name, { reason }] of marks) expect(reason.length, name).toBeGreaterThan(10);
  });

  it("names in the README every command the page does not reach yet", () => {
    const missing = [...marks].filter(([name, { mark }]) => mark === "not yet" && !notYet.includes(`\`${name}\``)).map(([name]) => name);
    expect(missing).toEqual([]);
  });
});
