// The chat's own pages for the browser tests: the chat view alone and the bare messaging
// client, built into a temporary folder and served with the shell's policy on the documents.
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { build } from "vite";
import { UI_ROOT } from "./support/harness.mjs";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

/** `apiBase`, when given, is the service address the pages are built with. */
export async function serveChatPages(csp, { apiBase } = {}) {
  const out = mkdtempSync(join(tmpdir(), "zz-chat-page-"));
  const was = process.env.VITE_ZZ_API_BASE_URL;
  if (apiBase) process.env.VITE_ZZ_API_BASE_URL = apiBase;
  await build({
    configFile: join(UI_ROOT, "vite.config.ts"),
    root: UI_ROOT,
    logLevel: "error",
    build: {
      outDir: out,
      emptyOutDir: true,
      rollupOptions: { input: [join(UI_ROOT, "e2e", "chat-page.html"), join(UI_ROOT, "e2e", "chat-agent.html")] },
    },
  }).finally(() => {
    if (was === undefined) delete process.env.VITE_ZZ_API_BASE_URL;
    else process.env.VITE_ZZ_API_BASE_URL = was;
  });
  const http = createServer((req, res) => {
    let file = normalize(join(out, decodeURIComponent(new URL(req.url, "http://x").pathname)));
    try {
      if (!file.startsWith(out) || !statSync(file).isFile()) throw new Error("no file");
    } catch {
      file = join(out, "e2e", "chat-page.html");
    }
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    res.writeHead(200, { "Content-Type": type, ...(type === "text/html" ? { "Content-Security-Policy": csp } : {}) });
    res.end(readFileSync(file));
  });
  await new Promise((ok) => http.listen(0, "127.0.0.1", ok));
  const base = `http://127.0.0.1:${http.address().port}/e2e/`;
  return {
    url: base + "chat-page.html",
    agentUrl: base + "chat-agent.html",
    close: async () => {
      await new Promise((ok) => http.close(ok));
      rmSync(out, { recursive: true, force: true });
    },
  };
}
