import preact from "@preact/preset-vite";
import { defineConfig } from "vitest/config";

// The output folder is the build's (KELVANE_FRONTEND_OUT), which the shell embeds; a build by
// hand writes dist/.
export default defineConfig({
  plugins: [preact()],
  build: {
    outDir: process.env.KELVANE_FRONTEND_OUT ?? "dist",
    emptyOutDir: true,
    target: "es2020",
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.ts"],
    setupFiles: ["tests/setup.ts"],
  },
});
