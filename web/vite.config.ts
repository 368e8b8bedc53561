/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// One module and one stylesheet under assets/, named by content so the
// server may cache them for a year.
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: { entryFileNames: 'assets/index-[hash].js', assetFileNames: 'assets/index-[hash][extname]' },
    },
  },
  test: { include: ['src/**/*.test.ts'] },
  server: { proxy: { '/v1': 'http://127.0.0.1:8080' } },
});
