/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The shell embeds dist/ as its asset table: the page, one script bundle and
// one style sheet under /assets/. Lazily loaded modules (the code editor) are
// inlined into the one bundle, so nothing is ever fetched from elsewhere.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 100_000_000,
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // A hang guard, not a speed target: the first test of a view file pays
    // for loading the whole page's modules, which takes seconds when the
    // machine is busy building.
    testTimeout: 20_000,
  },
});
