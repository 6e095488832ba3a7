import { defineConfig } from "vitest/config";

// Page benchmarks in headless Chromium, run by `make bench` only.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/bench/**/*.bench.ts"],
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
