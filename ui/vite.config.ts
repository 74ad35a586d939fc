import { defineConfig, loadEnv } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The launcher embeds dist/ and serves it from its own origin, so every file
// lives under /_app/immutable with a content hash and index.html sits at the root.
// CVX_API_BASE is the launcher's API base of the same build (cmake/ui.cmake).
// The in-page fake host (?fake=1) is built only into the development server,
// the unit tests and the browser tests' own bundle (mode "fake-host"): a
// release bundle does not contain it.
const FAKE_HOST_MODES = ['development', 'test', 'fake-host'];

export default defineConfig(({ mode }) => {
  const env = loadEnv(mode, '.', 'CVX_');
  return {
    plugins: [svelte()],
    define: {
      __CVX_API_BASE__: JSON.stringify(env.CVX_API_BASE || 'https://api.corvantis.net/api/v1'),
      __CVX_FAKE_HOST__: JSON.stringify(FAKE_HOST_MODES.includes(mode)),
    },
    base: '/',
    resolve: { conditions: ['browser'] },
    build: {
      outDir: 'dist',
      emptyOutDir: true,
      assetsDir: '_app/immutable',
      target: 'es2022',
      modulePreload: { polyfill: false },
      rollupOptions: {
        output: {
          entryFileNames: '_app/immutable/entry/[name].[hash].js',
          chunkFileNames: '_app/immutable/chunks/[name].[hash].js',
          assetFileNames: '_app/immutable/assets/[name].[hash][extname]',
        },
      },
    },
    test: {
      include: ['tests/unit/**/*.test.ts'],
      environment: 'node',
    },
  };
});
