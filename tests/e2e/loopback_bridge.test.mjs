// The launcher's registry through the loopback bridge, driven by a real
// browser: the embedded page loads over HTTP and reaches the launcher over
// the WebSocket; a command answers, a platform operation outside the grant is
// refused, and a wrongly typed argument gets the registry's decode error.
//   CVX_LOOPBACK_BRIDGE=<cvx-loopback-bridge> CVX_SOURCE_DIR=<repo> node --test loopback_bridge.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import { createInterface } from 'node:readline';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from '../../ui/tests/e2e/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const source = resolve(process.env.CVX_SOURCE_DIR ?? join(here, '..', '..'));
const screens = resolve(process.env.CVX_SCREENSHOT_DIR ?? join(source, 'build', 'shell-screens'));

function startBridge() {
  const program = process.env.CVX_LOOPBACK_BRIDGE;
  if (!program) throw new Error('CVX_LOOPBACK_BRIDGE is not set');
  const child = spawn(program, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  return new Promise((resolvePromise, reject) => {
    const got = [];
    child.once('exit', (code) => reject(new Error(`cvx-loopback-bridge ended with ${code}`)));
    lines.on('line', (line) => {
      got.push(line);
      if (got.length === 2) resolvePromise({ child, pageUrl: got[0], wsUrl: got[1] });
    });
  });
}

describe('loopback bridge', () => {
  let bridge;
  let browser;

  before(async () => {
    bridge = await startBridge();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    bridge?.child.kill('SIGTERM');
  });

  it('reaches the registry from the page', async () => {
    const page = await browser.newPage({ viewport: { width: 960, height: 680 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(bridge.pageUrl);

    // The page itself asks the launcher for its version over the bridge.
    const version = page.locator('[data-testid="launcher-version"], #version').first();
    await page.waitForFunction(
      () => /1\.0\.45/.test(document.querySelector('[data-testid="launcher-version"], #version')?.textContent ?? ''),
      null,
      { timeout: 15000 },
    );
    assert.match(await version.textContent(), /1\.0\.45/);

    // Calls of our own over a second socket of the same page.
    const answers = await page.evaluate(async (wsUrl) => {
      const socket = new WebSocket(wsUrl);
      await new Promise((ok, fail) => {
        socket.onopen = ok;
        socket.onerror = () => fail(new Error('socket failed'));
      });
      const pending = new Map();
      // The bridge sends one message, or several as one array.
      socket.onmessage = (ev) => {
        for (const msg of [JSON.parse(ev.data)].flat()) if (msg.t === 'reply') pending.get(msg.id)?.(msg);
      };
      let next = 1;
      const call = (cmd, args = {}) =>
        new Promise((ok) => {
          const id = next++;
          pending.set(id, ok);
          socket.send(JSON.stringify({ t: 'invoke', id, cmd, args }));
        });
      const out = {
        command: await call('is_update_deferred'),
        refused: await call('plugin:window|maximize'),
        decode: await call('get_disk_space', { path: 5 }),
        missing: await call('check_file_exists'),
      };
      socket.close();
      // Without the token the bridge does not open.
      const bare = new WebSocket(wsUrl.replace(/\?token=.*$/, ''));
      out.withoutToken = await new Promise((ok) => {
        bare.onopen = () => ok('opened');
        bare.onerror = () => ok('refused');
      });
      return out;
    }, bridge.wsUrl);

    assert.deepEqual(answers.command, { t: 'reply', id: 1, ok: true, value: false });
    assert.deepEqual(answers.refused, {
      t: 'reply',
      id: 2,
      ok: false,
      error: 'Command plugin:window|maximize not allowed by ACL',
    });
    assert.equal(answers.decode.ok, false);
    assert.equal(
      answers.decode.error,
      'invalid args `path` for command `get_disk_space`: invalid type: integer `5`, expected a string',
    );
    assert.equal(
      answers.missing.error,
      'invalid args `path` for command `check_file_exists`: command check_file_exists missing required key path',
    );
    assert.equal(answers.withoutToken, 'refused');
    assert.deepEqual(errors, []);

    await mkdir(screens, { recursive: true });
    await page.screenshot({ path: join(screens, 'loopback-bridge.png') });
    await page.close();
  });
});
