import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

const shellApi = fileURLToPath(new URL("../shell/js/api", import.meta.url));

export default defineConfig({
  plugins: [react(), tailwindcss()],
  resolve: { alias: { "@shell-api": shellApi } },
  server: { port: 1420, strictPort: true, fs: { allow: [".", shellApi] } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2021",
    sourcemap: false,
    // The shell embeds every file of dist: keep it to the document, the bundle, the style
    // sheet and the lazily loaded chunks (the chat with its cryptography, the opener).
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // The messaging client's tests do real key agreement; give them room on a busy CI machine.
    testTimeout: 30_000,
    maxWorkers: 3,
    minWorkers: 1,
  },
});
