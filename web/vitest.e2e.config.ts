import { defineConfig } from "vitest/config";

// Page tests in a real browser: each file launches headless Chromium itself.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
