// What a player sees when something fails, against the real commands: the
// built interface in Debian's chromium, the launcher's registry behind the
// loopback bridge, and the local service stand-in, changed under them.
//
// - The download host stops in the middle of an install and starts again:
//   the status bar says the run is stalled, with no time left, while nothing
//   comes, and shows the speed of the bytes on the wire otherwise.
// - The service forgets its sessions: the player is signed out and told why,
//   whether a page read or a friend added or removed met the refusal.
// - The service goes down: the news already shown stays.
// - A launcher update whose package fails its signature after the download
//   finished: the failure shows, the restarting state goes, checks go on.
// - Damaged game files under repair: Play waits and closing asks first.
// - The service out of reach: the login and the install say so in plain words.
//
//   CVX_DEVSERVER=<cvx-devserver> CVX_LOOPBACK_BRIDGE=<cvx-loopback-bridge> \
//   CVX_SCREENSHOT_DIR=<folder> node --test failures_through_bridge.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmod, copyFile, mkdir, mkdtemp, open, readdir, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, textOf, until } from '../../ui/tests/e2e/harness.mjs';
import {
  endAll,
  homeEnv,
  localOnly,
  program,
  standInInfo,
  startBridge,
  startProgram,
  startStandIn,
  stopProgram,
  windowPage,
} from './programs.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const screens = resolve(process.env.CVX_SCREENSHOT_DIR ?? join(here, '..', '..', 'build', 'screenshots', 'e2e'));

const EMAIL = 'player@corvantis.test';
const PASSWORD = 'corvantis-dev';
// A machine busy with other builds answers slowly.
const SLOW = 60_000;
// The download host's pace: an install of the release takes some seconds.
const RATE = 3 * 1024 * 1024;
const STALLED = 'Stalled — no data received';

async function shot(page, name) {
  await mkdir(screens, { recursive: true });
  await page.screenshot({ path: join(screens, `${name}.png`) });
}

const statusText = (page) => textOf(page, 'status-state').catch(() => '');

// The span of the launcher's download speed.
const SPEED_SPAN_MS = 5000;

/**
 * Bytes a second that the stand-in sent over the `span` ms before `at`, from
 * its counts `wire` ({ at, sent }, in time order), read between two counts.
 */
function wireRate(wire, at, span) {
  const sentAt = (t) => {
    const after = wire.findIndex((w) => w.at >= t);
    if (after <= 0) return wire[Math.max(after, 0)].sent;
    const [a, b] = [wire[after - 1], wire[after]];
    return a.sent + ((b.sent - a.sent) * (t - a.at)) / (b.at - a.at || 1);
  };
  return ((sentAt(at) - sentAt(at - span)) * 1000) / span;
}

/** The speed the status bar shows, in bytes a second, or null. */
function shownSpeed(text) {
  const m = / ([\d.]+) (MB|KB|B)\/s/.exec(text);
  if (!m) return null;
  return Number(m[1]) * { MB: 1048576, KB: 1024, B: 1 }[m[2]];
}

async function signIn(page) {
  const form = page.getByTestId('login-form');
  await form.getByPlaceholder('Email').fill(EMAIL);
  await form.getByPlaceholder('Password').fill(PASSWORD);
  await form.getByRole('button', { name: 'Login' }).click();
  await page.getByTestId('characters-card').getByText('Aldric').waitFor({ timeout: SLOW });
}

describe('failures through the loopback bridge', () => {
  let temp;
  let service;
  let bridge;
  let browser;
  const installDir = () => join(temp, 'games', 'Corvantis');

  before(async () => {
    temp = await mkdtemp(join(tmpdir(), 'cvx-e2e-failures-'));
    await mkdir(installDir(), { recursive: true });
    // Large enough to be under way still when the host is stopped below, however long the readings take.
    service = await startStandIn(join(temp, 'release'), '64M', { extra: ['--download-rate', String(RATE)], control: true });
    bridge = await startBridge(service.info, join(temp, 'home'), { folder: installDir() });
    browser = await launchBrowser();
  });

  after(() => endAll({ browser, started: [bridge, service], temp }));

  it('an outage of the download host shows as a stall, and the speed is that of the wire', async () => {
    const page = await windowPage(browser);
    const offsite = await localOnly(page, [new URL(bridge.pageUrl).origin, new URL(service.info.api_base).origin]);
    await page.goto(bridge.pageUrl);
    await until(async () => (await textOf(page, 'status-text').catch(() => null)) === 'Game not installed', 'the start-up', SLOW);
    await page.getByTestId('action-button').click();

    // Under way: the speed shown is the rate of the bytes that arrive, not
    // more (the window's first sample is not counted twice) and not much
    // less. What arrives is what the stand-in sent, counted as it went out:
    // at most its pace, less on a busy machine, whose wire the launcher must
    // show as it is. Read as a player reads it: now and then, once the
    // launcher's speed counts five seconds of the download.
    await until(async () => /^Installing\.\.\. \d+% /.test(await statusText(page)), 'the install to start', SLOW);
    const wire = [];
    const sampleWire = async () => wire.push({ at: performance.now(), sent: await service.ask('downloads-sent') });
    const waitSampling = async (ms) => {
      const end = performance.now() + ms;
      while (performance.now() < end) {
        await sampleWire();
        await new Promise((r) => setTimeout(r, 100));
      }
    };
    await waitSampling(SPEED_SPAN_MS + 500);
    const readings = [];
    for (let i = 0; i < 8; i++) {
      const text = await statusText(page);
      assert.doesNotMatch(text, /Retry/, text);
      await sampleWire();
      readings.push({ shown: shownSpeed(text), wire: wireRate(wire, wire.at(-1).at, SPEED_SPAN_MS) });
      await waitSampling(400);
    }
    const shown = readings.filter((r) => r.shown !== null);
    const ratios = shown.map((r) => r.shown / r.wire).sort((a, b) => a - b);
    const median = (list) => list[Math.floor(list.length / 2)];
    const table = readings.map((r) => `${r.shown} shown, ${Math.round(r.wire)} on the wire`).join('; ');
    assert.ok(shown.length >= 6, `a speed shown in ${shown.length} of 8 readings: ${table}`);
    assert.ok(median(ratios) <= 1.1 && median(ratios) >= 0.6, `speeds against the wire's: ${table}`);
    assert.ok(median(shown.map((r) => r.shown).sort((a, b) => a - b)) <= RATE * 1.1, `more than the host sends: ${table}`);
    assert.match(await statusText(page), /^Installing\.\.\. \d+% /);
    await shot(page, 'outage-before');

    // The host stops: within the speed's window the bar says so, with no time left.
    await service.control('stop-downloads');
    const stalled = await until(async () => {
      const text = await statusText(page);
      return text.includes(STALLED) ? text : null;
    }, 'the stall to show', 15_000);
    assert.doesNotMatch(stalled, /ETA|MB\/s|KB\/s/, stalled);
    assert.match(stalled, /^Installing\.\.\. \d+% /);
    await shot(page, 'outage-stalled');
    // It stays so while nothing comes: the events keep coming and keep saying it.
    await new Promise((r) => setTimeout(r, 2500));
    assert.match(await statusText(page), new RegExp(STALLED));

    await service.control('start-downloads');
    await until(async () => {
      const text = await statusText(page);
      return !text.includes(STALLED) && shownSpeed(text) !== null;
    }, 'the speed to come back', 15_000);
    await until(async () => (await textOf(page, 'status-text').catch(() => null)) === 'Game is ready to play', 'the install to end', SLOW * 2);
    assert.deepEqual(page.errors, []);
    assert.deepEqual(offsite, []);
    await page.close();
  });

  it('a session the service forgot signs the player out and says why', async () => {
    const page = await windowPage(browser);
    await page.goto(bridge.pageUrl);
    await until(async () => (await textOf(page, 'status-text').catch(() => null)) === 'Game is ready to play', 'the start-up', SLOW);
    await signIn(page);
    await service.control('forget-sessions');

    await page.getByRole('link', { name: 'Account' }).click();
    const error = page.getByTestId('login-error');
    await error.waitFor({ timeout: SLOW });
    assert.equal(await textOf(page, 'login-error'), 'Session expired — please log in again');
    assert.equal(await page.getByRole('link', { name: 'Account' }).count(), 0);
    assert.equal(await page.getByTestId('user-name').count(), 0);
    assert.equal(await page.getByTestId('action-button').getAttribute('title'), 'Log in to play');
    assert.equal(await page.getByText('No characters found').count(), 0);
    await shot(page, 'session-expired');

    // Signing in again is all it takes.
    await signIn(page);
    assert.equal(await page.getByTestId('login-error').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  // A change refused for good ends the session just as a read does: the
  // player is signed out and told why, not shown the service's refusal.
  it('a friend added or removed with a session the service forgot signs the player out', async () => {
    const page = await windowPage(browser);
    await page.goto(bridge.pageUrl);
    await until(async () => (await textOf(page, 'status-text').catch(() => null)) === 'Game is ready to play', 'the start-up', SLOW);
    for (const change of ['add', 'remove']) {
      // Signed in still from the test before, or signed out by the change before.
      const shown = await until(async () => {
        if ((await page.getByTestId('login-form').count()) > 0) return 'form';
        if ((await page.getByTestId('characters-card').getByText('Aldric').count()) > 0) return 'card';
        return null;
      }, 'the login form or the characters', SLOW);
      if (shown === 'form') await signIn(page);
      await page.getByRole('link', { name: 'Account' }).click();
      await page.getByTestId('char-title').waitFor({ timeout: SLOW });
      await page.getByRole('tab', { name: 'Social' }).click();
      await page.getByTestId('friends').locator('li').first().waitFor({ timeout: SLOW });
      await service.control('forget-sessions');
      if (change === 'add') {
        await page.getByRole('textbox', { name: 'Friend name' }).fill('Newfriend');
        await page.getByRole('button', { name: 'Add', exact: true }).click();
      } else {
        await page.getByTestId('friends').locator('li').first().hover();
        await page.getByTestId('friends').getByRole('button', { name: 'Remove friend' }).first().click();
      }
      await page.getByTestId('login-error').waitFor({ timeout: SLOW });
      assert.equal(await textOf(page, 'login-error'), 'Session expired — please log in again', change);
      assert.equal(new URL(page.url()).pathname, '/', change);
      assert.equal(await page.getByRole('link', { name: 'Account' }).count(), 0, change);
      assert.equal(await page.getByTestId('user-name').count(), 0, change);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  // Last: it stops the stand-in.
  it('the news shown stays when a refresh finds the service down', async () => {
    const page = await windowPage(browser);
    let startUpDone = false;
    page.on('console', (m) => {
      if (/P2P (disabled in settings|auto-start)|Could not load settings for P2P/.test(m.text())) startUpDone = true;
    });
    // The news requests the page makes and how the launcher answers them.
    const asked = new Map();
    const newsReplies = [];
    page.on('websocket', (ws) => {
      ws.on('framesent', ({ payload }) => {
        const m = JSON.parse(String(payload));
        if (m.t === 'invoke' && m.cmd === 'api_get_public' && String(m.args?.path).startsWith('/news')) asked.set(m.id, m.args.path);
      });
      // The bridge sends a batch of messages as one array.
      ws.on('framereceived', ({ payload }) => {
        for (const m of [JSON.parse(String(payload))].flat())
          if (m.t === 'reply' && asked.has(m.id)) newsReplies.push({ path: asked.get(m.id), ok: m.ok, error: m.error });
      });
    });
    await page.clock.install();
    await page.goto(bridge.pageUrl);
    await page.getByTestId('news-card').first().waitFor({ timeout: SLOW });
    const cards = await page.getByTestId('news-card').count();
    assert.ok(cards > 0);
    await until(() => startUpDone, 'the end of the start-up', SLOW);
    assert.ok(newsReplies.every((r) => r.ok), JSON.stringify(newsReplies));
    const before = newsReplies.length;

    await stopProgram(service.child);
    // The minute's refresh asks the service, which does not answer.
    await page.clock.runFor(60_000);
    await until(() => newsReplies.length >= before + 2, 'the refresh to fail', SLOW);
    assert.ok(newsReplies.slice(before).every((r) => !r.ok && /^Network error on \/news/.test(r.error)), JSON.stringify(newsReplies.slice(before)));
    await until(async () => (await page.getByTestId('news-placeholder').count()) === 0, 'the page to settle', SLOW);
    assert.equal(await page.getByTestId('news-card').count(), cards);
    assert.equal(await page.getByTestId('news-empty').count(), 0);
    await shot(page, 'news-kept');
    await page.close();
  });
});

describe('a launcher update that fails after its download', () => {
  let temp;
  let service;
  let bridge;
  let browser;

  before(async () => {
    temp = await mkdtemp(join(tmpdir(), 'cvx-e2e-update-fails-'));
    for (const d of ['home', 'bin', 'tmp']) await mkdir(join(temp, d), { recursive: true });
    // A copy of its own, as the update test runs it: a verified package would replace it.
    const launcher = join(temp, 'bin', 'corvantis-launcher');
    await copyFile(program('CVX_LOOPBACK_BRIDGE'), launcher);
    await chmod(launcher, 0o755);
    service = await startProgram(program('CVX_DEVSERVER'), ['--port', '0', '--download-port', '0', '--update-offer', 'bad-signature']);
    const info = standInInfo(service.lines[0]);
    bridge = await startProgram(launcher, ['--api-base', info.api_base, '--update-pubkey', info.update_pubkey],
      { env: homeEnv(join(temp, 'home'), { TMPDIR: join(temp, 'tmp'), CVX_SAMPLE_INSTALL_DIR: join(temp, 'bin') }), lines: 2 });
    browser = await launchBrowser();
  });

  after(() => endAll({ browser, started: [bridge, service], temp }));

  it('shows its failure, leaves the restarting state and checks again', async () => {
    const page = await windowPage(browser);
    // What the page asks of the launcher, from its transport's frames.
    const asked = [];
    page.on('websocket', (ws) => ws.on('framesent', ({ payload }) => {
      const m = JSON.parse(String(payload));
      if (m.t === 'invoke') asked.push(m.cmd);
    }));
    const statusSeen = [];
    await page.exposeFunction('cvxStatusSeen', (text) => statusSeen.push(text));
    await page.addInitScript(() => {
      new MutationObserver(() => {
        const s = document.querySelector('[data-testid="status-text"]');
        if (s) window.cvxStatusSeen(s.textContent.trim());
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    await page.clock.install();
    await page.goto(bridge.lines[0]);
    await until(async () => (await textOf(page, 'action-button').catch(() => null)) === 'Update v1.0.46', 'the offered update', SLOW);
    const checks = () => asked.filter((c) => c === 'check_launcher_update').length;
    const checksBefore = checks();

    await page.getByTestId('action-button').click();
    const toast = page.getByTestId('toast');
    await until(async () => /^Launcher update failed: /.test(await toast.textContent().catch(() => '') ?? ''), 'the failure to show', SLOW);
    assert.match(await toast.textContent(), /signature/);
    // The download finished before the check failed: the page passed through
    // "Restarting..." and left it.
    assert.ok(statusSeen.includes('Restarting to apply update...'), statusSeen.join(' | '));
    await until(async () => (await textOf(page, 'status-text').catch(() => '')) !== 'Restarting to apply update...', 'the restarting state to go', SLOW);
    assert.notEqual(await textOf(page, 'status-text'), 'Restarting to apply update...');
    // A check right after the failure finds the offer again; the launcher stayed.
    await until(async () => (await textOf(page, 'action-button').catch(() => null)) === 'Update v1.0.46', 'the offer again', SLOW);
    assert.equal(checks(), checksBefore + 1);
    assert.equal(bridge.child.exitCode, null);
    await shot(page, 'update-failed');

    // The minute's checks go on (their timer starts once the start-up has
    // settled, which the page does not say without an installation).
    for (let minute = 0; checks() < checksBefore + 2 && minute < 5; minute++) {
      await page.clock.runFor(60_000);
      await until(() => checks() >= checksBefore + 2, 'a periodic check', 3000).catch(() => {});
    }
    assert.equal(checks(), checksBefore + 2);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('an install that failed under way, started again', () => {
  let temp;
  let service;
  let bridge;
  let browser;
  let key;
  const installDir = () => join(temp, 'games', 'Corvantis');
  // The stand-in signs with one key across its restarts, on the same ports.
  const standIn = (ports = []) => startStandIn(join(temp, 'release'), '40M',
    { extra: ['--download-rate', String(RATE), '--key', key, ...ports], control: true });

  before(async () => {
    temp = await mkdtemp(join(tmpdir(), 'cvx-e2e-failed-run-'));
    await mkdir(installDir(), { recursive: true });
    key = join(temp, 'release.key');
    await startProgram(program('CVX_DEVSERVER'), ['--new-key', key]);
    service = await standIn();
    bridge = await startBridge(service.info, join(temp, 'home'), { folder: installDir() });
    browser = await launchBrowser();
  });

  after(() => endAll({ browser, started: [bridge, service], temp }));

  it('shows none of the failed run\'s figures, and completes once the host is back', async () => {
    const page = await windowPage(browser);
    await page.goto(bridge.pageUrl);
    await until(async () => (await textOf(page, 'status-text').catch(() => null)) === 'Game not installed', 'the start-up', SLOW);
    await page.getByTestId('action-button').click();
    await until(async () => shownSpeed(await statusText(page)) !== null, 'a speed to show', SLOW);

    // The host goes away in the middle of its chunks; the run gives up on them.
    service.child.kill('SIGKILL');
    const failed = await until(async () => {
      const text = await textOf(page, 'status-text').catch(() => '');
      return /chunk\(s\) failed to download/.test(text) ? text : null;
    }, 'the run to fail', SLOW);
    // Beside Retry, the launcher's words point to it.
    assert.match(failed, /^\d+ chunk\(s\) failed to download\. Press Retry to resume\./);
    const { api_base: api, download_base: download } = service.info;
    service = await standIn(['--port', new URL(api).port, '--download-port', new URL(download).port]);

    // Read before the new run can have sent anything: that takes the folder,
    // the disk space and the manifest first.
    const opening = await page.evaluate(async () => {
      [...document.querySelectorAll('[data-testid="status-state"] button')].find((b) => b.textContent === 'Retry').click();
      await new Promise((r) => requestAnimationFrame(r));
      return document.querySelector('[data-testid="status-state"]').textContent.replace(/\s+/g, ' ').trim();
    });
    assert.equal(opening, 'Installing... 0%');
    await until(async () => (await textOf(page, 'status-text').catch(() => null)) === 'Game is ready to play', 'the install to end', SLOW * 2);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('damaged files under repair', () => {
  let temp;
  let service;
  let bridge;
  let browser;
  const installDir = () => join(temp, 'games', 'Corvantis');
  // The largest file of the installation, of several chunks.
  const largest = async (dir) => {
    let best = null;
    for (const e of await readdir(dir, { withFileTypes: true, recursive: true })) {
      if (!e.isFile()) continue;
      const path = join(e.parentPath ?? e.path, e.name);
      const { size } = await stat(path);
      if (!best || size > best.size) best = { path, size };
    }
    return best.path;
  };

  before(async () => {
    temp = await mkdtemp(join(tmpdir(), 'cvx-e2e-repair-'));
    await mkdir(installDir(), { recursive: true });
    service = await startStandIn(join(temp, 'release'), '24M', { control: true });
    bridge = await startBridge(service.info, join(temp, 'home'), { folder: installDir() });
    browser = await launchBrowser();
  });

  after(() => endAll({ browser, started: [bridge, service], temp }));

  // A repair rewrites the files the game would start on, and the game's
  // launch ends the launcher: Play waits for it, and closing asks first, as
  // during an install. The download host holds the repair's chunks back, so
  // that it is under way for as long as the test looks at it.
  it('holds Play back and asks before closing while it fetches', async () => {
    const page = await windowPage(browser);
    // What the page asks of the launcher and what it is answered, from its transport's frames.
    const asked = [];
    const answered = new Set();
    page.on('websocket', (ws) => {
      ws.on('framesent', ({ payload }) => {
        const m = JSON.parse(String(payload));
        if (m.t === 'invoke') asked.push(m);
      });
      ws.on('framereceived', ({ payload }) => {
        for (const m of [JSON.parse(String(payload))].flat()) if (m.t === 'reply') answered.add(m.id);
      });
    });
    const invokes = (cmd) => asked.filter((m) => m.cmd === cmd);
    await page.goto(bridge.pageUrl);
    await until(async () => (await textOf(page, 'status-text').catch(() => null)) === 'Game not installed', 'the start-up', SLOW);
    await signIn(page);
    await page.getByTestId('action-button').click();
    await until(async () => (await textOf(page, 'status-text').catch(() => null)) === 'Game is ready to play', 'the install', SLOW * 2);
    // A new start of the window finds the game and the session.
    await page.reload();
    const play = page.getByTestId('action-button');
    await until(async () => (await play.getAttribute('title')) === 'Launch Corvantis', 'Play to be ready', SLOW);

    // Damaged in place, its size kept: only a verification's hashing finds
    // it, not the update check that a start-up or the minute's checks run.
    const file = await open(await largest(join(installDir(), 'Game')), 'r+');
    await file.write(Buffer.alloc(4096, 0x5a), 0, 4096, 1000);
    await file.close();
    await service.control('stop-downloads');
    await page.getByRole('link', { name: 'Settings' }).click();
    await page.getByRole('tab', { name: 'Misc' }).click();
    const verify = page.getByTestId('verify-button');
    await until(() => verify.isEnabled(), 'Verify to be offered', SLOW);
    await verify.click();
    await until(async () => (await textOf(page, 'status-text').catch(() => null)) === 'Repairing game files...', 'the repair', SLOW);
    assert.equal(await play.textContent(), 'Play');
    assert.equal(await play.isDisabled(), true);
    assert.equal(await play.getAttribute('title'), 'Repairing game files...');
    await shot(page, 'repair-holds-play');

    // Closing asks; the launcher's bridge has no dialog to answer with, which the page takes as Cancel.
    await page.getByRole('button', { name: 'Close', exact: true }).click();
    const question = await until(() => invokes('plugin:dialog|confirm')[0], 'the close question', SLOW);
    assert.equal(question.args.message, 'A download is in progress. Are you sure you want to close?');
    assert.equal(question.args.title, 'Close Corvantis');
    await until(() => answered.has(question.id), 'the answer to the question', SLOW);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.deepEqual(invokes('plugin:window|destroy'), []);

    // Once the repair is done, Play starts the game again and closing asks nothing.
    await service.control('start-downloads');
    await until(async () => (await textOf(page, 'verify-result').catch(() => null)) === 'Files verified — 1 file repaired', 'the repair to end', SLOW * 2);
    await until(async () => (await play.getAttribute('title')) === 'Launch Corvantis', 'Play to be ready again', SLOW);
    assert.equal(await play.isDisabled(), false);
    await page.getByRole('button', { name: 'Close', exact: true }).click();
    await until(() => invokes('plugin:window|destroy').length === 1, 'the window to close', SLOW);
    assert.equal(invokes('plugin:dialog|confirm').length, 1);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('the service out of reach', () => {
  let temp;
  let bridge;
  let browser;
  const installDir = () => join(temp, 'games', 'Corvantis');

  before(async () => {
    temp = await mkdtemp(join(tmpdir(), 'cvx-e2e-unreachable-'));
    await mkdir(installDir(), { recursive: true });
    // Its addresses, with nothing behind them any more.
    const service = await startStandIn(join(temp, 'release'), '1M');
    await stopProgram(service.child);
    bridge = await startBridge(service.info, join(temp, 'home'), { folder: installDir() });
    browser = await launchBrowser();
  });

  after(() => endAll({ browser, started: [bridge], temp }));

  // One plain sentence after the launcher's own words, whichever request met
  // it, and Retry where the install failed.
  it('says so in plain words at the login and the install', async () => {
    const page = await windowPage(browser);
    await page.goto(bridge.pageUrl);
    await until(async () => (await textOf(page, 'status-text').catch(() => null)) === 'Game not installed', 'the start-up', SLOW);
    const form = page.getByTestId('login-form');
    await form.getByPlaceholder('Email').fill(EMAIL);
    await form.getByPlaceholder('Password').fill(PASSWORD);
    await form.getByRole('button', { name: 'Login' }).click();
    await until(async () => (await textOf(page, 'login-error').catch(() => null)) === 'Network error: cannot reach the Corvantis service; check your internet connection',
      'the login to fail', SLOW);

    await page.getByTestId('action-button').click();
    await until(async () => (await textOf(page, 'status-text').catch(() => null)) === 'Failed to fetch manifest: cannot reach the Corvantis service; check your internet connection',
      'the install to fail', SLOW);
    assert.equal(await page.getByTestId('status-state').getByRole('button', { name: 'Retry' }).count(), 1);
    await shot(page, 'service-unreachable');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
