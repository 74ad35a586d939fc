// Readable in both themes, usable without a mouse: every text the pages show
// meets WCAG AA contrast against what lies behind it (the hero picture
// included), and every element the keyboard reaches shows a focus ring.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { host, openApp, progress, setupSuite, until } from './harness.mjs';
import { contrastFailures, controlFailures, focusRingFailures, hoverContrastFailures } from './a11y.mjs';
import { ACCOUNT_ROUTES, CATALOGUE, INSTALL_PATH, NEWS, PATCH_NOTES, accountHost, installedHost } from './fixtures.mjs';

const SETTINGS = {
  installPath: INSTALL_PATH, mipMapping: 'Trilinear', windowWidth: 1600, windowHeight: 901, bgResW: 2048, bgResH: 2048,
  sound: true, envAnimation: 2, consoleKey: 'Tilde', screenshotToScreenRes: false, gamma: 75, bumpMapping: true,
  textures: 'Standard', mapCompression: true, hardwareMouse: true, maxSounds: 16, windowMode: 'Borderless',
  fonts: 'HighQuality', menuResW: 1024, menuResH: 768, graphicsStabilization: false, maintainAspectRatio: true,
  p2pEnabled: true, uploadLimit: 12, language: 'English', openingMovie: false, gamepadEnabled: true, xinput: false,
  forceFeedback: true, pivotOverlays: { 'Alpha Map': false, beta: true },
};

const SCANNED = {
  addons: [
    { name: 'distance', addon_type: 'addon', description: 'Shows the distance to your target.', enabled: true, installed: true },
    { name: 'fps', addon_type: 'addon', description: '', enabled: false, installed: true },
  ],
  plugins: [{ name: 'hardwaremouse', addon_type: 'plugin', description: 'Hardware mouse.', enabled: true, installed: true }],
  loader: 'ashita',
};

/** Signed in, installed, with news, settings, extensions, characters and a running P2P service. */
function theRest(h, data) {
  h.on('api_get_public', (a) => (String(a.path).includes('patch_notes') ? data.patchNotes : String(a.path).startsWith('/news') ? data.news : {}));
  h.reply('scan_extensions', data.scan);
  h.reply('check_file_exists', true);
  // The start-up's toasts: a failed update check's shows over the first pages.
  h.fail('check_for_game_update', 'Failed to fetch manifest: timeout');
  h.reply('get_p2p_status', { active: true, peer_id: 'abcdef0123456789', peer_count: 3, upload_speed_bps: 2048, download_speed_bps: 0, total_uploaded: 1610612736, total_downloaded_from_peers: 0 });
}
// The page receives the set-up as source: the three parts go in as theirs.
const everything = new Function('h', 'data', `(${accountHost})(h, data); (${installedHost})(h, data); (${theRest})(h, data);`);

/** Signed out, nothing installed, the news in. */
function newcomer(h, data) {
  h.on('api_get_public', (a) => (String(a.path).includes('patch_notes') ? data.patchNotes : String(a.path).startsWith('/news') ? data.news : {}));
}

const DATA = {
  routes: ACCOUNT_ROUTES,
  installPath: INSTALL_PATH,
  settings: SETTINGS,
  scan: SCANNED,
  news: NEWS,
  patchNotes: PATCH_NOTES,
};

/** What each view looks like once its data is in, opened in turn on one page. */
const VIEWS = [
  { name: 'home', go: async (page) => page.getByTestId('news-card').first().waitFor() },
  {
    name: 'home, patch notes',
    go: async (page) => {
      await page.getByRole('tab', { name: 'Patch Notes' }).click();
      await page.getByTestId('news-card').first().waitFor();
    },
  },
  {
    name: 'extensions, a row open',
    go: async (page) => {
      await page.getByRole('link', { name: 'Extensions' }).click();
      await page.getByTestId('extension-row').first().locator('.name').click();
      await page.getByTestId('extension-description').waitFor();
    },
  },
  ...['General', 'Graphics', 'Pivot', 'Misc'].map((tab) => ({
    name: `settings, ${tab}`,
    go: async (page) => {
      await page.getByRole('link', { name: 'Settings' }).click();
      await page.getByRole('tab', { name: tab }).click();
      if (tab === 'Misc') await page.getByText('Connected Peers').waitFor();
      else await page.getByTestId(`settings-${tab.toLowerCase()}`).waitFor();
    },
  })),
  ...['Character', 'Inventory', 'Auctions', 'Social'].map((tab) => ({
    name: `account, ${tab}`,
    go: async (page) => {
      await page.getByRole('link', { name: 'Account' }).click();
      await page.getByTestId('char-title').waitFor();
      await page.getByRole('tab', { name: tab }).click();
    },
  })),
];

async function setTheme(page, theme) {
  const current = await page.getByTestId('app').getAttribute('data-theme');
  if (current !== theme) await page.getByRole('button', { name: 'Toggle theme' }).click();
}

describe('contrast and focus', () => {
  let ctx;
  before(async () => (ctx = await setupSuite()));
  after(async () => ctx.close());

  for (const theme of ['dark', 'light']) {
    it(`every text and control of every page reads at AA contrast, ${theme}`, async () => {
      const failures = [];
      const page = await openApp(ctx, { setup: everything, data: DATA });
      await page.getByTestId('characters-card').getByText('Aldric').waitFor();
      await setTheme(page, theme);
      for (const view of VIEWS) {
        await view.go(page);
        for (const f of await contrastFailures(page, ctx.browser)) failures.push(`${view.name}: ${f}`);
        for (const f of await controlFailures(page)) failures.push(`${view.name}: ${f}`);
      }
      await page.close();

      // Signed out over the hero, before the install, and the status bar's and toast's states.
      const fresh = await openApp(ctx, { setup: newcomer, data: DATA, serve: { '**/extensions/curated': { json: CATALOGUE } } });
      await fresh.getByTestId('news-card').first().waitFor();
      await setTheme(fresh, theme);
      await fresh.getByTestId('login-form').getByRole('button', { name: 'Login' }).click();
      await fresh.getByTestId('login-error').waitFor();
      for (const f of await contrastFailures(fresh, ctx.browser)) failures.push(`signed out: ${f}`);
      for (const f of await controlFailures(fresh)) failures.push(`signed out: ${f}`);

      const states = [
        ['installing', (h, p) => h.emit('download-progress', p.moving)],
        ['stalled', (h, p) => h.emit('download-progress', p.stalled)],
        ['install error', (h) => h.emit('download-error', { message: 'HTTP 503 Service Unavailable for chunk 0123', file: 'Game/a.dat' })],
      ];
      await host(fresh, (h) => h.hold('start_install'));
      await fresh.getByTestId('action-button').click();
      await until(() => host(fresh, (h) => h.heldCount('start_install') === 1), 'the install to start');
      await host(fresh, (h, p) => h.emit('download-progress', p), progress(0, 10));
      for (const [name, emit] of states) {
        await host(fresh, emit, { moving: progress(3, 10, { speed_bps: 6.3 * 1048576, eta_seconds: 25, current_file: 'Game/ROM/1/10.DAT', peer_percent: 20 }), stalled: progress(3, 10) });
        for (const f of await contrastFailures(fresh, ctx.browser)) failures.push(`${name}: ${f}`);
      }
      await host(fresh, (h) => h.release('start_install', { error: '1 chunk(s) failed to download. Restart to resume.\nHTTP 503' }));
      await fresh.getByRole('button', { name: 'Retry' }).waitFor();
      for (const f of await contrastFailures(fresh, ctx.browser)) failures.push(`install failed: ${f}`);

      await fresh.getByRole('link', { name: 'Extensions' }).click();
      await fresh.getByTestId('extension-row').first().waitFor();
      for (const f of await contrastFailures(fresh, ctx.browser)) failures.push(`extensions before the install: ${f}`);
      await fresh.close();

      assert.deepEqual(failures, []);
    });
  }

  for (const theme of ['dark', 'light']) {
    it(`every control and row reads at AA contrast under the pointer too, ${theme}`, async () => {
      const failures = [];
      const seen = new Set();
      // Without the start-up's toast, which would lie over what is hovered.
      const quiet = new Function('h', 'data', `(${everything})(h, data); h.reply('check_for_game_update', { update_available: false, files_to_update: 0, download_size: 0 });`);
      const page = await openApp(ctx, { setup: quiet, data: DATA });
      await page.getByTestId('characters-card').getByText('Aldric').waitFor();
      await setTheme(page, theme);
      for (const view of VIEWS) {
        await view.go(page);
        for (const f of await hoverContrastFailures(page, ctx.browser, seen)) failures.push(`${view.name}: ${f}`);
      }
      await page.close();
      assert.ok(seen.size >= 20, `only ${seen.size} kinds of hover target were found`);
      assert.deepEqual(failures, []);
    });
  }

  for (const theme of ['dark', 'light']) {
    it(`the keyboard's place shows on every page, ${theme}`, async () => {
      const page = await openApp(ctx, { setup: everything, data: DATA });
      await page.getByTestId('characters-card').getByText('Aldric').waitFor();
      await setTheme(page, theme);
      const failures = [];
      for (const view of VIEWS) {
        await view.go(page);
        const { reached, failures: seen } = await focusRingFailures(page);
        assert.ok(reached >= 8, `${view.name}: the keyboard reached only ${reached} elements`);
        for (const f of seen) failures.push(`${view.name}: ${f}`);
      }
      await page.close();
      assert.deepEqual([...new Set(failures)], []);
    });
  }
});
