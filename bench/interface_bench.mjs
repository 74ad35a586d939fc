// The interface while a release of many small files installs: the built page
// in Debian's chromium, the launcher's registry behind the loopback bridge,
// the local service stand-in serving 100,000 small files. While the install
// runs, a requestAnimationFrame counter gives the frames of every second, and
// a click on the navigation bar every 0.5 s (Settings, Extensions, Home in
// turn) is timed from the input event to the frame that shows the new page.
// Each round also installs the same release with cvx-install-driver, the
// launcher's engine without a page, into another folder (before or after the
// page, in turns, each after a sync); each round's page time over its driver
// time is that round's ratio, and the install's figure is the median of the
// rounds' ratios (at least five rounds), so that a round slowed by the machine
// counts for one round only. Each round gives its processor time of the
// driver, the bridge and chromium, its 10th-percentile frames per second and
// its frames that took longer than 50 ms. Every installed tree is checked
// against the release with cvx-release-check; one that differs fails the
// benchmark.
//
//   CVX_DEVSERVER=<cvx-devserver> CVX_LOOPBACK_BRIDGE=<cvx-loopback-bridge> \
//   CVX_INSTALL_DRIVER=<cvx-install-driver> CVX_RELEASE_CHECK=<cvx-release-check> \
//   node bench/interface_bench.mjs [--files 100000] [--rounds 5]
//
// The last two lines read
//   install over R rounds: page / driver min A, median M, max B
//   interface at N files: F fps median, C ms median page change, install M x driver
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from '../ui/tests/e2e/harness.mjs';
import {
  API_KEY,
  LAUNCHER_KEY,
  endAll,
  localOnly,
  program,
  standInInfo,
  startBridge,
  startProgram,
  stopProgram,
  windowPage,
} from '../tests/e2e/programs.mjs';

// Fewer rounds than this say little on a shared machine.
const MIN_ROUNDS = 5;
const options = { files: 100000, rounds: MIN_ROUNDS };
for (let i = 2; i < process.argv.length; i += 2) {
  const name = process.argv[i].replace(/^--/, '');
  if (!(name in options) || process.argv[i + 1] === undefined) {
    console.error(`interface_bench: unknown option or missing value: ${process.argv[i]}`);
    process.exit(2);
  }
  options[name] = Number(process.argv[i + 1]);
}
if (!(options.rounds >= MIN_ROUNDS)) {
  console.error(`interface_bench: --rounds must be at least ${MIN_ROUNDS}: one round's ratio alone says little on a shared machine`);
  process.exit(2);
}

// The navigation links clicked in turn, with the page each one shows.
const PAGES = [
  { link: 'Settings', section: 'settings' },
  { link: 'Extensions', section: 'extensions' },
  { link: 'Home', section: 'home' },
];
const CLICK_EVERY_MS = 500;
// A busy machine starts the page slowly; an install of 100,000 files through
// a stalled page could take minutes.
const SLOW_MS = 120_000;
const INSTALL_LIMIT_MS = 600_000;

const median = (values) => {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
/** The value below which a tenth of the values lie (nearest rank). */
const tenthPercentile = (values) => {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil(sorted.length * 0.1) - 1)];
};
const LONG_FRAME_MS = 50;
const seconds = (ms) => (ms / 1000).toFixed(2);

/** Every dirty page on disk: no run pays for the writeback of the one before. */
const sync = () => execFileSync('sync');

// Processor time, from /proc, to tell where the time goes.
const TICK_S = 0.01;
function procStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The name in parentheses may hold blanks: the fields follow its end.
    const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return {
      name: text.slice(text.indexOf('(') + 1, text.lastIndexOf(')')),
      ppid: Number(f[1]),
      self: (Number(f[11]) + Number(f[12])) * TICK_S,
      reaped: (Number(f[13]) + Number(f[14])) * TICK_S,
    };
  } catch {
    return null;
  }
}
/** Seconds of processor time used so far by `root` and every process below it (of those named `name...`). */
function treeSeconds(root, name = '') {
  const stats = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const st = procStat(name);
    if (st) stats.set(Number(name), st);
  }
  const inTree = (pid) => {
    for (let p = pid; p > 1; p = stats.get(p)?.ppid ?? 0) if (p === root) return true;
    return false;
  };
  let total = 0;
  for (const [pid, st] of stats) if (st.name.startsWith(name) && inTree(pid)) total += st.self;
  return total;
}
/** The processor time of this program's children that have ended. */
const endedChildrenSeconds = () => procStat(process.pid).reaped;

async function startService(releaseDir) {
  const service = await startProgram(program('CVX_DEVSERVER'), [
    '--port', '0', '--download-port', '0', '--threads', '8', '--generate', '0', '--small-files', String(options.files),
    '--release-dir', releaseDir, '--api-key', API_KEY, '--launcher-key', LAUNCHER_KEY,
  ]);
  return { ...service, info: standInInfo(service.lines[0]) };
}

/**
 * Fails the benchmark unless the installed tree holds the release, file by
 * file and chunk by chunk (cvx-release-check): a faster install that skipped
 * chunks is no figure. Outside the time. The addon folders and plugins are
 * the addon sync's once an install is done (the stand-in publishes an addons
 * manifest, after which it replaces and removes them), so they are left out.
 */
function checkTree(releaseDir, folder) {
  try {
    const args = ['--release', releaseDir, '--except', 'Game/addons/', '--except', 'Game/plugins/', folder];
    execFileSync(program('CVX_RELEASE_CHECK'), args, { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (e) {
    throw new Error(`the installed tree is not the release: ${e.stderr?.toString().trim() || e.message}`);
  }
}

/** The engine alone: `start_install` through the registry in a process of its own. */
function driverInstall(info, folder, dataDir) {
  const args = ['--api-base', info.api_base, '--download-base', info.download_base, '--launcher-key', LAUNCHER_KEY,
    '--public-key', info.manifest_pubkey, '--folder', folder, '--data-dir', dataDir];
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const cpu = endedChildrenSeconds();
    const child = spawn(program('CVX_INSTALL_DRIVER'), args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.once('error', reject);
    child.once('exit', (code) => {
      if (code === 0) resolve({ ms: performance.now() - started, cpu: endedChildrenSeconds() - cpu });
      else reject(new Error(`cvx-install-driver failed (${code}): ${stderr.trim()}`));
    });
  });
}

// Runs in the page before the install starts: counts frames, times every
// page change from its input event to the frame that shows the new page, and
// notes when the status bar says the install ended.
function instrument(pages) {
  const bench = {
    frames: [],
    changes: [],
    finished: null,
    failed: null,
    stop: false,
  };
  let awaited = null; // { section, start }
  let shown = null;
  let changed = () => {};
  // Resolves once `n` page changes are timed, or the install has ended.
  bench.changed = (n) =>
    new Promise((resolve) => {
      const check = () => {
        if (bench.changes.length >= n || bench.finished !== null || bench.failed !== null) resolve();
        else changed = check;
      };
      check();
    });
  const sectionShown = (section) => document.querySelector(`[data-testid="page"] > section.${section}`) !== null;
  const statusText = () => document.querySelector('[data-testid="status-text"]')?.textContent?.trim() ?? '';
  bench.done = new Promise((resolve) => (shown = resolve));
  const frame = (t) => {
    bench.frames.push(t);
    if (awaited && sectionShown(awaited.section)) {
      const { start } = awaited;
      awaited = null;
      // Scheduled from a frame callback, a task runs once that frame is drawn.
      setTimeout(() => {
        bench.changes.push(performance.now() - start);
        changed();
      }, 0);
    }
    if (bench.finished === null && bench.failed === null) {
      const text = statusText();
      if (text === 'Game is ready to play') bench.finished = performance.now();
      else if ([...document.querySelectorAll('[data-testid="status-state"] button')].some((b) => b.textContent.trim() === 'Retry'))
        bench.failed = text || 'the install failed';
      if (bench.finished !== null || bench.failed !== null) {
        shown();
        changed();
      }
    }
    if (!bench.stop) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  document.addEventListener(
    'pointerdown',
    (e) => {
      const link = e.target instanceof Element ? e.target.closest('nav a') : null;
      const page = link && pages.find((p) => p.link === link.textContent.trim());
      if (page) awaited = { section: page.section, start: e.timeStamp };
      else if (e.target instanceof Element && e.target.closest('[data-testid="action-button"]')) bench.started = e.timeStamp;
    },
    { capture: true },
  );
  window.__bench = bench;
}

/** Frames that took longer than `limit` ms, between `from` and `to`. */
function longFrames(frames, from, to, limit = LONG_FRAME_MS) {
  const within = frames.filter((f) => f >= from && f <= to);
  let long = 0;
  for (let i = 1; i < within.length; i++) if (within[i] - within[i - 1] > limit) long++;
  return long;
}

/** Frames of each whole second between `from` and `to` (page milliseconds); of the whole span when shorter. */
function framesPerSecond(frames, from, to) {
  const out = [];
  for (let t = from; t + 1000 <= to; t += 1000) out.push(frames.filter((f) => f >= t && f < t + 1000).length);
  if (out.length === 0 && to > from) out.push(Math.round((frames.filter((f) => f >= from && f < to).length * 1000) / (to - from)));
  return out;
}

async function pageInstall(browser, service, root) {
  const folder = join(root, 'game');
  await mkdir(folder, { recursive: true });
  const bridge = await startBridge(service.info, join(root, 'home'), { folder });
  const page = await windowPage(browser);
  try {
    await localOnly(page, [new URL(bridge.pageUrl).origin, new URL(service.info.api_base).origin]);
    await page.goto(bridge.pageUrl);
    await page.getByTestId('app').waitFor({ timeout: SLOW_MS });
    await page.waitForFunction(
      () => document.querySelector('[data-testid="status-text"]')?.textContent?.trim() === 'Game not installed',
      null,
      { timeout: SLOW_MS },
    );
    // Each page's code is loaded once before the clock starts: what is timed
    // is the change, not the first download of a page.
    for (const p of PAGES) {
      await page.getByRole('link', { name: p.link, exact: true }).click();
      await page.locator(`[data-testid="page"] > section.${p.section}`).waitFor({ timeout: SLOW_MS });
    }
    const links = [];
    for (const p of PAGES) {
      const box = await page.getByRole('link', { name: p.link, exact: true }).boundingBox();
      links.push({ x: box.x + box.width / 2, y: box.y + box.height / 2 });
    }
    await page.evaluate(instrument, PAGES);
    sync();
    const cpuBefore = { bridge: treeSeconds(bridge.child.pid), browser: treeSeconds(process.pid, 'chrom') };
    await page.getByTestId('action-button').click();
    let ended = false;
    const done = page.evaluate(() => window.__bench.done).finally(() => (ended = true));
    // Each change is timed to its end before the next click, which comes
    // 0.5 s after the one before or, on a page that slow, at once.
    const clicks = (async () => {
      for (let i = 0; !ended; i++) {
        const next = performance.now() + CLICK_EVERY_MS;
        const { x, y } = links[i % links.length];
        const timed = await page.mouse
          .click(x, y)
          .then(() => page.evaluate((n) => window.__bench.changed(n), i + 1))
          .then(() => true, () => false);
        // A failed install ends the waiting below, which reports it.
        if (!timed) break;
        await new Promise((r) => setTimeout(r, Math.max(0, next - performance.now())));
      }
    })();
    let limit;
    await Promise.race([
      done,
      new Promise((_, reject) => (limit = setTimeout(() => reject(new Error('the install took too long')), INSTALL_LIMIT_MS))),
    ]).finally(() => clearTimeout(limit));
    await clicks;
    const cpu = {
      bridge: treeSeconds(bridge.child.pid) - cpuBefore.bridge,
      browser: treeSeconds(process.pid, 'chrom') - cpuBefore.browser,
    };
    const figures = await page.evaluate(() => {
      const b = window.__bench;
      b.stop = true;
      return { frames: b.frames, changes: b.changes, started: b.started, finished: b.finished, failed: b.failed };
    });
    if (figures.failed) throw new Error(`the install from the page failed: ${figures.failed}`);
    if (page.errors.length) throw new Error(`the page failed: ${page.errors.join('; ')}`);
    return {
      ms: figures.finished - figures.started,
      fps: framesPerSecond(figures.frames, figures.started, figures.finished),
      longFrames: longFrames(figures.frames, figures.started, figures.finished),
      changes: figures.changes,
      cpu,
    };
  } finally {
    await page.close().catch(() => {});
    await stopProgram(bridge.child);
  }
}

async function main() {
  const temp = await mkdtemp(join(tmpdir(), 'cvx-interface-bench-'));
  let service;
  let browser;
  try {
    console.log(`generating a release of ${options.files} small files in ${temp}`);
    const releaseDir = join(temp, 'release');
    service = await startService(releaseDir);
    browser = await launchBrowser();
    const driverMs = [];
    const pageMs = [];
    const ratios = [];
    const fps = [];
    const changes = [];
    for (let round = 1; round <= options.rounds; round++) {
      const driverRun = async () => {
        const driverRoot = join(temp, `driver-${round}`);
        await mkdir(join(driverRoot, 'game'), { recursive: true });
        sync();
        const driver = await driverInstall(service.info, join(driverRoot, 'game'), join(driverRoot, 'data'));
        checkTree(releaseDir, join(driverRoot, 'game'));
        await rm(driverRoot, { recursive: true, force: true });
        return driver;
      };
      const pageRun = async () => {
        const pageRoot = join(temp, `page-${round}`);
        const run = await pageInstall(browser, service, pageRoot);
        checkTree(releaseDir, join(pageRoot, 'game'));
        await rm(pageRoot, { recursive: true, force: true });
        return run;
      };
      // In turns, so that neither always comes second.
      let driver;
      let run;
      if (round % 2 === 1) {
        driver = await driverRun();
        run = await pageRun();
      } else {
        run = await pageRun();
        driver = await driverRun();
      }
      driverMs.push(driver.ms);
      pageMs.push(run.ms);
      ratios.push(run.ms / driver.ms);
      fps.push(...run.fps);
      changes.push(...run.changes);
      console.log(
        `round ${round}: driver ${seconds(driverMs.at(-1))} s, page ${seconds(run.ms)} s, ratio ${ratios.at(-1).toFixed(2)}; ` +
          `${median(run.fps)} fps median, ${tenthPercentile(run.fps)} fps 10th percentile (lowest ${Math.min(...run.fps)}), ` +
          `${run.longFrames} frames over ${LONG_FRAME_MS} ms; ` +
          `${run.changes.length} page changes, median ${median(run.changes).toFixed(0)} ms, slowest ${Math.max(...run.changes).toFixed(0)} ms; ` +
          `processor ${driver.cpu.toFixed(1)} s for the driver, ${run.cpu.bridge.toFixed(1)} s for the bridge, ` +
          `${run.cpu.browser.toFixed(1)} s for chromium`,
      );
    }
    const t = median(ratios);
    console.log(`driver install ${seconds(median(driverMs))} s, from the page ${seconds(median(pageMs))} s (medians)`);
    console.log(
      `install over ${ratios.length} rounds: page / driver min ${Math.min(...ratios).toFixed(2)}, ` +
        `median ${t.toFixed(2)}, max ${Math.max(...ratios).toFixed(2)}`,
    );
    console.log(
      `interface at ${options.files} files: ${median(fps)} fps median, ${median(changes).toFixed(0)} ms median page change, ` +
        `install ${t.toFixed(2)} x driver`,
    );
  } finally {
    await endAll({ browser, started: [service], temp });
  }
}

main().catch((e) => {
  console.error(`interface_bench: ${e.stack ?? e}`);
  process.exit(1);
});
