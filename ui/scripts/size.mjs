// Prints the raw and Brotli sizes of the built files and flags first-paint scripts over their
// budget. First-paint scripts are those the document names (its module script and preloads)
// and the shell's page scripts injected before them;
// chunks loaded on demand (the chat, the opener) are listed apart. The flag is a warning: the
// shell's build embeds dist and must not break over a few kilobytes.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const RAW_LIMIT = 250 * 1024;
const BROTLI_LIMIT = 80 * 1024;
const dist = join(import.meta.dirname ?? new URL(".", import.meta.url).pathname, "..", "dist");
const assets = join(dist, "assets");
const html = readFileSync(join(dist, "index.html"), "utf8");
const named = new Set([...html.matchAll(/(?:src|href)="\/assets\/([^"]+\.js)"/g)].map((m) => m[1]));

const brotli = (bytes) =>
  brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;

let over = false;
let scriptRaw = 0;
let scriptBrotli = 0;
let lazyRaw = 0;
let lazyBrotli = 0;
for (const name of readdirSync(assets).sort()) {
  const bytes = readFileSync(join(assets, name));
  const compressed = brotli(bytes);
  const role = !name.endsWith(".js") ? "" : named.has(name) ? "first paint" : "on demand";
  console.log(`${name.padEnd(32)} raw ${kb(bytes.length).padStart(10)}  brotli ${kb(compressed).padStart(9)}  ${role}`);
  if (role === "first paint") {
    scriptRaw += bytes.length;
    scriptBrotli += compressed;
  } else if (role === "on demand") {
    lazyRaw += bytes.length;
    lazyBrotli += compressed;
  }
}
// The shell injects its page scripts into every document before the page's own: they are
// first-paint scripts too.
const shellJs = join(dist, "..", "..", "shell", "js");
const embedded = readFileSync(join(shellJs, "..", "embed_js.cmake"), "utf8").match(/set\(names ([^)]*)\)/);
for (const n of embedded ? embedded[1].trim().split(/\s+/) : []) {
  const bytes = readFileSync(join(shellJs, `${n}.js`));
  const compressed = brotli(bytes);
  console.log(`${("shell/js/" + n + ".js").padEnd(32)} raw ${kb(bytes.length).padStart(10)}  brotli ${kb(compressed).padStart(9)}  first paint (injected)`);
  scriptRaw += bytes.length;
  scriptBrotli += compressed;
}
console.log(`first-paint scripts              raw ${kb(scriptRaw).padStart(10)}  brotli ${kb(scriptBrotli).padStart(9)}  budget ${kb(RAW_LIMIT)} / ${kb(BROTLI_LIMIT)}`);
console.log(`scripts loaded on demand         raw ${kb(lazyRaw).padStart(10)}  brotli ${kb(lazyBrotli).padStart(9)}`);
if (scriptRaw > RAW_LIMIT) {
  console.warn(`warning: first-paint scripts over budget: ${kb(scriptRaw)} > ${kb(RAW_LIMIT)} raw`);
  over = true;
}
if (scriptBrotli > BROTLI_LIMIT) {
  console.warn(`warning: first-paint scripts over budget: ${kb(scriptBrotli)} > ${kb(BROTLI_LIMIT)} brotli`);
  over = true;
}
process.exit(over && process.env.ZZ_ENFORCE_BUDGET === "1" ? 1 : 0);
