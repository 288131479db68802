/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The page is served from three assets compiled into the program (index.html, one script, one
// stylesheet) under a content-security policy without inline scripts or eval, so the build emits
// exactly one chunk with fixed names and no module-preload helper.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      // The component kit marks its modules "use client", which means nothing in a plain bundle.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/app.js',
        assetFileNames: 'assets/app[extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    css: false,
    // Generous limits: the suite also runs beside the native tests on a busy machine.
    testTimeout: 30_000,
  },
});
