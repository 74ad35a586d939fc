import { defineConfig, loadEnv, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { TABLE_FILES, convertItemFiles, type ItemTables } from '../tools/item-tables.mjs';

// The launcher embeds dist/ and serves it from its own origin, so every file
// lives under /_app/immutable with a content hash and index.html sits at the root.
// CVX_API_BASE is the launcher's API base of the same build (cmake/ui.cmake).
// The in-page fake host (?fake=1) is built only into the development server,
// the unit tests and the browser tests' own bundle (mode "fake-host"): a
// release bundle does not contain it.
const FAKE_HOST_MODES = ['development', 'test', 'fake-host'];

// The unit tests and the browser tests' own bundle read the item tables as the
// converter makes them from its fixture (tests/fixtures/items), not the
// committed ones: converting the whole data set into those, as the README
// says, changes no test. The release bundle carries the committed tables.
const FIXTURE_TABLE_MODES = ['test', 'fake-host'];
function fixtureItemTables(): Plugin {
  const fixture = (name: string) => new URL(`../tests/fixtures/items/${name}`, import.meta.url);
  let tables: Promise<ItemTables> | undefined;
  const prefix = '\0fixture-item-table:';
  return {
    name: 'fixture-item-tables',
    enforce: 'pre',
    resolveId(source, importer) {
      if (!importer?.replaceAll('\\', '/').endsWith('/routes/account/items/items.ts')) return null;
      const key = Object.entries(TABLE_FILES).find(([, file]) => source === `./${file}`)?.[0];
      return key ? prefix + key : null;
    },
    async load(id) {
      if (!id.startsWith(prefix)) return null;
      tables ??= convertItemFiles(fixture('items.lua'), fixture('item_descriptions.lua'));
      return `export default ${JSON.stringify((await tables)[id.slice(prefix.length) as keyof ItemTables])};`;
    },
  };
}

export default defineConfig(({ mode }) => {
  const env = loadEnv(mode, '.', 'CVX_');
  return {
    plugins: [svelte(), ...(FIXTURE_TABLE_MODES.includes(mode) ? [fixtureItemTables()] : [])],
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
