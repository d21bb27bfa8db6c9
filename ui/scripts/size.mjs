// Prints the raw and Brotli sizes of the built scripts and fails when the bundle outgrows its budget.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const RAW_LIMIT = 250 * 1024;
const BROTLI_LIMIT = 80 * 1024;
const assets = join(import.meta.dirname ?? new URL(".", import.meta.url).pathname, "..", "dist", "assets");

const brotli = (bytes) =>
  brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;

let failed = false;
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
  console.error(`script bundle over budget: ${kb(scriptRaw)} > ${kb(RAW_LIMIT)} raw`);
  failed = true;
}
if (scriptBrotli > BROTLI_LIMIT) {
  console.error(`script bundle over budget: ${kb(scriptBrotli)} > ${kb(BROTLI_LIMIT)} brotli`);
  failed = true;
}
process.exit(failed ? 1 : 0);
