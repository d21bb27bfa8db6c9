// Runs every browser test of the page (e2e/**/*.test.mjs, named like the Vitest files) with
// node's test runner, against the built page in ui/dist (or the copy ZZ_PAGE_DIST names). At most
// two files run at once.
import { readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const specs = [];
(function walk(dir) {
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      if (name !== "support" && name !== "node_modules") walk(path);
    } else if (name.endsWith(".test.mjs")) {
      specs.push(relative(process.cwd(), path));
    }
  }
})(here);

if (specs.length === 0) {
  console.error("no browser tests found under e2e/");
  process.exit(1);
}
const filter = process.argv.slice(2);
const chosen = filter.length ? specs.filter((s) => filter.some((f) => s.includes(f))) : specs;
const result = spawnSync(process.execPath, ["--test", "--test-concurrency=2", "--test-reporter=spec", ...chosen], {
  stdio: "inherit",
  env: { ...process.env, LANG: "en_US.UTF-8", TZ: "UTC" },
});
process.exit(result.status ?? 1);
