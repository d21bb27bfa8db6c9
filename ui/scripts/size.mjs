// Prints the raw and Brotli sizes of the built files and flags a script bundle over its budget.
// The flag is a warning: the shell's build embeds dist and must not break over a few kilobytes.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const RAW_LIMIT = 250 * 1024;
const BROTLI_LIMIT = 80 * 1024;
const assets = join(import.meta.dirname ?? new URL(".", import.meta.url).pathname, "..", "dist", "assets");

const brotli = (bytes) =>
  brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;

let over = false;
let scriptRaw = 0;
let scriptBrotli = 0;
for (const name of readdirSync(assets).sort()) {
  const bytes = readFileSync(join(assets, name));
  const compressed = brotli(bytes);
  console.log(`${name.padEnd(32)} raw ${kb(bytes.length).padStart(10)}  brotli ${kb(compressed).padStart(9)}`);
  if (name.endsWith(".js")) {
    scriptRaw += bytes.length;
    scriptBrotli += compressed;
  }
}
console.log(`scripts total                    raw ${kb(scriptRaw).padStart(10)}  brotli ${kb(scriptBrotli).padStart(9)}`);
if (scriptRaw > RAW_LIMIT) {
  console.warn(`warning: scripts over budget: ${kb(scriptRaw)} > ${kb(RAW_LIMIT)} raw`);
  over = true;
}
if (scriptBrotli > BROTLI_LIMIT) {
  console.warn(`warning: scripts over budget: ${kb(scriptBrotli)} > ${kb(BROTLI_LIMIT)} brotli`);
  over = true;
}
process.exit(over && process.env.ZZ_ENFORCE_BUDGET === "1" ? 1 : 0);
