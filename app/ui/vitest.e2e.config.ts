import { defineConfig } from "vitest/config";

// Browser tests: Debian's Chromium driven by playwright-core against the
// application's test host. One file at a time; each owns its host and browser.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 300_000,
    pool: "forks",
  },
});
