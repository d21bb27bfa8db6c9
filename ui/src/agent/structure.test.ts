// @vitest-environment node
// The client's parts take the core interface, never the class: no part imports `agent.ts`
// (only the public face and the test kit do), and no module imports itself back through others.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { expect, test } from "vitest";
import { installStorage } from "./testkit";

installStorage();

const here = dirname(fileURLToPath(import.meta.url));
const modules = readdirSync(here).filter((f) => f.endsWith(".ts") && !f.endsWith(".test.ts"));

/** The sibling modules a file imports or re-exports, types included. */
function importsOf(file: string): string[] {
  const text = readFileSync(join(here, file), "utf8");
  const out = new Set<string>();
  for (const m of text.matchAll(/(?:^|\n)\s*(?:import|export)\b[^;]*?\bfrom\s+["']\.\/([\w.-]+)["']/g)) out.add(m[1].replace(/\.ts$/, "") + ".ts");
  for (const m of text.matchAll(/\bimport\(\s*["']\.\/([\w.-]+)["']\s*\)/g)) out.add(m[1].replace(/\.ts$/, "") + ".ts");
  return [...out];
}

const graph = new Map(modules.map((f) => [f, importsOf(f)]));

test("the graph is read: agent.ts composes the parts", () => {
  expect(graph.get("agent.ts")).toEqual(expect.arrayContaining(["send.ts", "receive.ts", "core.ts"]));
});

test("only the public face and the test kit import agent.ts", () => {
  const importers = [...graph].filter(([, deps]) => deps.includes("agent.ts")).map(([f]) => f);
  expect(importers.sort()).toEqual(["index.ts", "testkit.ts"]);
});

test("no import circle", () => {
  const state = new Map<string, "open" | "done">();
  const circles: string[][] = [];
  const visit = (f: string, path: string[]) => {
    if (state.get(f) === "done") return;
    if (state.get(f) === "open") {
      circles.push([...path.slice(path.indexOf(f)), f]);
      return;
    }
    state.set(f, "open");
    for (const d of graph.get(f) ?? []) visit(d, [...path, f]);
    state.set(f, "done");
  };
  for (const f of modules) visit(f, []);
  expect(circles).toEqual([]);
});
