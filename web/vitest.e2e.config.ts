import { defineConfig } from "vitest/config";

// Page tests in a real browser: each file launches headless Chromium itself;
// the page is built once for the run.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    globalSetup: ["e2e/support/global-setup.ts"],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
