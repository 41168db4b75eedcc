import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { favicon } from './scripts/favicon.js';

export default defineConfig({
  plugins: [svelte(), favicon()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        // The style sheet keeps the one fixed name pattern; font files keep their own
        // names, so that the served folder says which face each file is.
        assetFileNames: (asset) =>
          /\.woff2$/.test(asset.names?.[0] ?? asset.name ?? '') ? 'assets/[name]-[hash][extname]' : 'assets/index-[hash][extname]',
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.spec.{js,ts}'],
  },
});
