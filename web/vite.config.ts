import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vitest/config";
import react from "@vitejs/plugin-react";

// The boot script runs before any module, so it is inlined into the page.
function inlineBootScript(): Plugin {
  const file = fileURLToPath(new URL("./src/host/bootstrap.js", import.meta.url));
  return {
    name: "halvex-inline-boot-script",
    transformIndexHtml(html) {
      return html.replace("<!-- boot-script -->", () => `<script>${readFileSync(file, "utf8")}</script>`);
    },
  };
}

export default defineConfig({
  plugins: [react(), inlineBootScript()],
  // Absolute asset paths: the host serves the page shell for every route.
  base: "/",
  build: { outDir: "dist", emptyOutDir: true },
  // Files that need a document say so themselves (@vitest-environment happy-dom).
  // Tests that run FFmpeg or mount whole pages share a two-core CI machine with
  // every other test file, so they get more than vitest's five seconds.
  test: { environment: "node", include: ["src/**/*.test.{ts,tsx}"], testTimeout: 20_000 },
});
