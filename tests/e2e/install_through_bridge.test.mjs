// The whole install from the page: the built interface in Debian's chromium,
// the launcher's registry behind the loopback bridge, and the local service
// stand-in serving a generated sample release. The player clicks Install, the
// folder picker answers with a temporary folder, the chunks come over HTTP,
// and the status bar ends on "Game is ready to play"; the installed files must
// be the release's files.
//
// A gate between the launcher and the download host lets the first few chunk
// requests through and holds the rest until the page has been seen (and
// photographed) in the middle of the install: over loopback the whole release
// would otherwise arrive before anyone could look.
//
//   CVX_DEVSERVER=<cvx-devserver> CVX_LOOPBACK_BRIDGE=<cvx-loopback-bridge> \
//   CVX_SCREENSHOT_DIR=<folder> node --test install_through_bridge.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { mkdir, mkdtemp, readdir, stat } from 'node:fs/promises';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expectText, launchBrowser, textOf, until } from '../../ui/tests/e2e/harness.mjs';
import { endAll, localOnly, startBridge, startStandIn, stopProgram, windowPage } from './programs.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const screens = resolve(process.env.CVX_SCREENSHOT_DIR ?? join(here, '..', '..', 'build', 'screenshots', 'e2e'));

// Chunk requests the gate lets through before it holds the rest.
const PASSED_REQUESTS = 3;
const INSTALL_TIMEOUT_MS = 120_000;
// Files the launcher writes itself before the download and then keeps.
const USER_OWNED = new Set(['Game/config/boot/corvantis.ini', 'Game/scripts/default.txt']);
// The addon sync that follows every install owns these folders.
const ADDON_FOLDERS = ['Game/addons/', 'Game/plugins/'];

/**
 * A TCP relay to the download host that forwards the first `passed`
 * requests and keeps every later one (and whatever follows it on the same
 * connection) until `open()`. Answers are never held.
 */
async function startGate(port, passed) {
  let forwarded = 0;
  let opened = false;
  const queues = new Set();
  const sockets = new Set();
  const server = createServer((client) => {
    const upstream = connect(port, '127.0.0.1');
    sockets.add(client).add(upstream);
    const queue = [];
    const flush = () => {
      for (const data of queue.splice(0)) upstream.write(data);
      queues.delete(flush);
    };
    client.on('data', (data) => {
      if (opened) return upstream.write(data);
      if (queue.length === 0 && forwarded < passed) {
        forwarded += 1;
        return upstream.write(data);
      }
      queue.push(data);
      queues.add(flush);
    });
    upstream.pipe(client);
    const end = () => {
      client.destroy();
      upstream.destroy();
      sockets.delete(client);
      sockets.delete(upstream);
      queues.delete(flush);
    };
    client.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    held: () => queues.size,
    open() {
      opened = true;
      for (const flush of [...queues]) flush();
    },
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

async function filesUnder(root) {
  const out = [];
  for (const entry of await readdir(root, { recursive: true, withFileTypes: true })) {
    if (entry.isFile()) out.push(relative(root, join(entry.parentPath ?? entry.path, entry.name)).split('\\').join('/'));
  }
  return out.sort();
}

function sha256(file) {
  return new Promise((resolvePromise, reject) => {
    const hash = createHash('sha256');
    createReadStream(file)
      .on('data', (d) => hash.update(d))
      .on('end', () => resolvePromise(hash.digest('hex')))
      .on('error', reject);
  });
}

/** Throws with the status bar's text once the page offers Retry: the install failed. */
async function failOnRetry(page) {
  if ((await page.getByRole('button', { name: 'Retry' }).count()) > 0)
    throw new Error(`the install failed: ${await textOf(page, 'status-text').catch(() => '?')}`);
}

async function shot(page, name) {
  await mkdir(screens, { recursive: true });
  await page.screenshot({ path: join(screens, `${name}.png`) });
}

describe('install through the loopback bridge', () => {
  let temp;
  let service;
  let gate;
  let bridge;
  let browser;
  let pageUrl;
  let openBridge;
  const releaseDir = () => join(temp, 'release');
  const installDir = () => join(temp, 'games', 'Corvantis');

  before(async () => {
    temp = await mkdtemp(join(tmpdir(), 'cvx-e2e-install-'));
    await mkdir(installDir(), { recursive: true });
    service = await startStandIn(releaseDir(), '24M');
    gate = await startGate(Number(new URL(service.info.download_base).port), PASSED_REQUESTS);
    openBridge = async () => {
      bridge = await startBridge(service.info, join(temp, 'home'), { downloadBase: gate.url, folder: installDir() });
      pageUrl = bridge.pageUrl;
    };
    await openBridge();
    browser = await launchBrowser();
  });

  after(() => endAll({ browser, started: [bridge, gate, service], temp }));

  it('installs the sample release from the page', async () => {
    const page = await windowPage(browser);
    // Everything the page needs comes from the bridge; the news picture from the stand-in.
    const offsite = await localOnly(page, [new URL(pageUrl).origin, new URL(service.info.api_base).origin]);

    await page.goto(pageUrl);
    await page.getByTestId('app').waitFor();
    // The start-up's own calls go through the bridge first; a busy machine may be slow.
    await until(async () => (await textOf(page, 'status-text').catch(() => null)) === 'Game not installed',
      'the start-up state', 30_000);
    await expectText(page, 'action-button', 'Install');
    assert.equal(await page.getByTestId('action-button').isDisabled(), false);
    await shot(page, 'install-start');

    await page.getByTestId('action-button').click();

    // The first chunks are in, the rest wait at the gate.
    const percent = await until(
      async () => {
        await failOnRetry(page);
        if (gate.held() === 0) return null;
        const m = /^Installing\.\.\. (\d+)%$/.exec(await textOf(page, 'action-button').catch(() => ''));
        return m && Number(m[1]) > 0 && Number(m[1]) < 100 ? Number(m[1]) : null;
      },
      'install progress while the gate holds',
      INSTALL_TIMEOUT_MS,
    );
    assert.equal(await page.getByTestId('action-button').isDisabled(), true);
    assert.match(await textOf(page, 'status-text'), /^Installing\.\.\./);
    await shot(page, 'install-progress');

    gate.open();
    await until(async () => {
      await failOnRetry(page);
      return (await textOf(page, 'status-text').catch(() => null)) === 'Game is ready to play';
    }, `the install to finish (progress seen: ${percent}%)`, INSTALL_TIMEOUT_MS);
    // Play waits for a login.
    await expectText(page, 'action-button', 'Play');
    assert.equal(await page.getByTestId('action-button').getAttribute('title'), 'Log in to play');
    await shot(page, 'install-done');

    // Every game file of the release, byte for byte.
    const release = await filesUnder(releaseDir());
    const games = release.filter((f) => !USER_OWNED.has(f) && !ADDON_FOLDERS.some((d) => f.startsWith(d)));
    assert.ok(games.length > 5, `release files: ${release.join(', ')}`);
    for (const file of games) {
      const want = join(releaseDir(), file);
      const got = join(installDir(), file);
      const gotStat = await stat(got).catch(() => null);
      assert.ok(gotStat?.isFile(), `${file} is missing from the installation`);
      assert.equal(gotStat.size, (await stat(want)).size, `${file} size`);
      assert.equal(await sha256(got), await sha256(want), `${file} content`);
    }
    for (const file of USER_OWNED) assert.ok((await stat(join(installDir(), file))).isFile(), `${file} exists`);

    // A fresh page finds the installation by itself.
    await page.reload();
    await page.getByTestId('app').waitFor();
    await until(async () => (await textOf(page, 'status-text').catch(() => null)) === 'Game is ready to play',
      'the installation to be found on start-up', 15_000);
    await expectText(page, 'action-button', 'Play');

    assert.deepEqual(page.errors, []);
    assert.deepEqual(offsite, []);
    await page.close();
  });

  it('offers no game update after a restart and two periodic checks', async () => {
    // A new launcher process on the same folders, then a new page.
    await stopProgram(bridge.child);
    await openBridge();
    const page = await browser.newPage({ viewport: { width: 960, height: 680 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // What the page asks of the launcher and what it is told, from the frames
    // of its WebSocket transport.
    const asked = new Map();
    const replies = [];
    page.on('websocket', (ws) => {
      ws.on('framesent', ({ payload }) => {
        const m = JSON.parse(String(payload));
        if (m.t === 'invoke') asked.set(m.id, m.cmd);
      });
      // The bridge sends a batch of messages as one array.
      ws.on('framereceived', ({ payload }) => {
        for (const m of [JSON.parse(String(payload))].flat())
          if (m.t === 'reply' && asked.has(m.id)) replies.push({ cmd: asked.get(m.id), ok: m.ok, value: m.value, error: m.error });
      });
    });
    const repliesTo = (cmd) => replies.filter((r) => r.cmd === cmd);
    const toasts = [];
    await page.exposeFunction('cvxToastSeen', (text) => toasts.push(text));
    await page.addInitScript(() => {
      new MutationObserver(() => {
        const t = document.querySelector('[data-testid="toast"]');
        if (t && t.textContent.trim()) window.cvxToastSeen(t.textContent.trim());
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    // The start-up's last step decides on P2P and then starts the minute
    // timer: the clock may only move once that is said.
    let startUpDone = false;
    page.on('console', (m) => {
      if (/P2P (disabled in settings|auto-start)|Could not load settings for P2P/.test(m.text())) startUpDone = true;
    });
    await page.clock.install();
    await page.goto(pageUrl);
    await page.getByTestId('app').waitFor();

    // The start-up runs the addon sync and a check; then two ticks of the
    // minute timer run them again.
    await until(() => repliesTo('check_for_game_update').length === 1, 'the start-up update check', 60_000);
    await until(() => startUpDone, 'the end of the start-up sequence', 60_000);
    for (let tick = 2; tick <= 3; tick++) {
      await page.clock.runFor(60_000);
      await until(() => repliesTo('check_for_game_update').length === tick, `periodic update check ${tick - 1}`, 60_000);
    }
    for (const r of repliesTo('check_for_game_update'))
      assert.deepEqual(r, { cmd: 'check_for_game_update', ok: true, value: { update_available: false, files_to_update: 0, download_size: 0 }, error: undefined });
    for (const r of repliesTo('sync_addons')) assert.equal(r.ok, true, r.error);
    assert.equal(repliesTo('sync_addons').length, 3);
    assert.equal([...asked.values()].filter((c) => c === 'start_install').length, 0, 'no game patch was started');
    assert.deepEqual(toasts.filter((t) => t.startsWith('Game update')), []);
    assert.equal(await textOf(page, 'status-text'), 'Game is ready to play');
    await shot(page, 'restart-no-update');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
