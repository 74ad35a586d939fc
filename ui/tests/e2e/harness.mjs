// Shared pieces of the browser tests: a static server for the built page on
// an ephemeral port, Debian's chromium through playwright-core, and the
// in-page fake host set up before the app loads.
import { createServer } from 'node:http';
import { readFile, stat, mkdir } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { extname, join, normalize, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
// The bundle with the in-page fake host (npm run build:fake-host); a release
// bundle leaves the fake out.
export const DIST = resolve(process.env.CVX_UI_DIST ?? join(here, '..', '..', 'dist-fake-host'));
export const SCREENSHOT_DIR = resolve(process.env.CVX_SCREENSHOT_DIR ?? join(here, '..', '..', 'test-results'));

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
};

/** Serves the build like the launcher does: unknown paths get the boot page. */
export async function serveDist() {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`no build at ${DIST}: run npm run build:fake-host first`);
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = normalize(join(DIST, path));
    if (!file.startsWith(DIST)) file = join(DIST, 'index.html');
    try {
      if (!(await stat(file)).isFile()) throw new Error('not a file');
    } catch {
      file = join(DIST, 'index.html');
    }
    const body = await readFile(file);
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CVX_CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

/**
 * Opens the app against the in-page host. `setup` runs in the page with the
 * host and `data` before the app starts (it is sent as source: no closures;
 * `data` goes as JSON). `serve` answers requests of the page itself, by URL
 * glob, with { status, json } or { body } or { abort: true }: the service's
 * catalogue, which the page fetches without the launcher.
 */
export async function openApp(ctx, { setup = null, data = null, clock = false, path = '/', viewport = null, serve = {} } = {}) {
  const page = await ctx.browser.newPage({ viewport: viewport ?? { width: 960, height: 680 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.errors = errors;
  page.console = [];
  page.on('console', (m) => page.console.push(`${m.type()}: ${m.text()}`));
  // Nothing the page shows may come from the network beyond the local server.
  page.offsite = [];
  await page.route('**/*', (route) => {
    const u = route.request().url();
    if (u.startsWith(ctx.server.url) || u.startsWith('data:')) return route.continue();
    page.offsite.push(u);
    return route.abort();
  });
  page.served = [];
  for (const [glob, answer] of Object.entries(serve)) {
    await page.route(glob, (route) => {
      page.served.push(route.request().url());
      if (answer.abort) return route.abort();
      const body = 'json' in answer ? JSON.stringify(answer.json) : (answer.body ?? '');
      return route.fulfill({ status: answer.status ?? 200, contentType: answer.contentType ?? 'application/json', body });
    });
  }
  if (clock) await page.clock.install();
  await page.addInitScript({
    content: `window.__CVX_FAKE__ = { setup: (h) => (${setup ? setup.toString() : '() => {}'})(h, ${JSON.stringify(data)}) };`,
  });
  await page.goto(`${ctx.server.url}${path}${path.includes('?') ? '&' : '?'}fake=1`);
  await page.getByTestId('app').waitFor();
  return page;
}

/** Runs `fn(host, arg)` inside the page against the fake host. */
export function host(page, fn, arg) {
  return page.evaluate(({ src, arg }) => new Function('host', 'arg', `return (${src})(host, arg);`)(window.__cvxFake, arg), {
    src: fn.toString(),
    arg,
  });
}

export async function shot(page, name) {
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}.png`) });
}

export const SIZES = [
  { width: 960, height: 680 },
  { width: 800, height: 600 },
];

/**
 * Pictures of the page as it stands in both themes at the window's two
 * sizes, `<name>-<theme>-<width>x<height>.png`; fails when the page area
 * is wider than the window at either size. Leaves the page dark at 960 x 680.
 */
export async function shotThemes(page, name, dir = SCREENSHOT_DIR) {
  await mkdir(dir, { recursive: true });
  const theme = () => page.getByTestId('app').getAttribute('data-theme');
  // Clicked in the page, so that the pointer stays where the test left it (a tooltip stays open).
  // Waits for the colour transitions the switch starts, so that the picture shows the theme itself.
  const toggle = () =>
    page.getByRole('button', { name: 'Toggle theme' }).evaluate(async (el) => {
      el.click();
      await new Promise(requestAnimationFrame);
      const ending = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
      await Promise.all(ending.map((a) => a.finished.catch(() => {})));
    });
  for (const want of ['dark', 'light']) {
    if ((await theme()) !== want) await toggle();
    for (const size of SIZES) {
      await page.setViewportSize(size);
      const overflow = await page.getByTestId('page').evaluate((el) => el.scrollWidth - el.clientWidth);
      if (overflow > 0) throw new Error(`${name} (${want}) is ${overflow} px wider than the window at ${size.width} x ${size.height}`);
      await page.screenshot({ path: join(dir, `${name}-${want}-${size.width}x${size.height}.png`) });
    }
  }
  if ((await theme()) !== 'dark') await toggle();
  await page.setViewportSize(SIZES[0]);
}

/** Starts the server and the browser once per test file. */
export async function setupSuite() {
  const server = await serveDist();
  const browser = await launchBrowser();
  return {
    server,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

export function progress(completed, total, extra = {}) {
  return {
    completed_chunks: completed,
    total_chunks: total,
    bytes_downloaded: completed * 4194304,
    total_bytes: total * 4194304,
    speed_bps: 0,
    eta_seconds: 0,
    current_file: 'Game/data.bin',
    peer_percent: 0,
    server_percent: 100,
    ...extra,
  };
}

/**
 * Polls until `fn` gives a truthy value; fails with the last value seen. The
 * limit only ends a test that would hang: a machine with two busy cores may
 * take seconds for what takes milliseconds here.
 */
export async function until(fn, what, timeout = 30_000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}; last seen: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** The element's texts in document order, one space between separate pieces. */
export const textOf = (page, testId) =>
  page
    .getByTestId(testId)
    .first()
    .evaluate((el) => {
      const parts = [];
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const t = n.textContent.replace(/\s+/g, ' ').trim();
        if (t) parts.push(t);
      }
      return parts.join(' ');
    }, null, { timeout: 1000 });

export async function expectText(page, testId, want) {
  let seen;
  try {
    await until(async () => (seen = await textOf(page, testId).catch(() => null)) === want, `${testId} to read ${JSON.stringify(want)}`);
  } catch {
    throw new Error(`${testId} reads ${JSON.stringify(seen)}, expected ${JSON.stringify(want)}`);
  }
}
