// The launcher's own update from the page: the built interface in Debian's
// chromium, the launcher's registry behind the loopback bridge, and the
// service stand-in offering a newer signed release. The page offers
// "Update v1.0.46", shows the download's progress, and the launcher (the
// bridge, run from a folder of its own) ends with 0 once the verified
// installer runs; the sample installer then replaces it there with the
// offered build.
//
// A relay between the launcher and the package lets the first part of the
// package through and holds the rest until the page has been seen (and
// photographed) half way: over loopback the package would otherwise arrive
// before anyone could look.
//
//   CVX_DEVSERVER=<cvx-devserver> CVX_LOOPBACK_BRIDGE=<cvx-loopback-bridge> \
//   CVX_SCREENSHOT_DIR=<folder> node --test update_through_bridge.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmod, copyFile, mkdir, mkdtemp, readdir, readFile } from 'node:fs/promises';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expectText, launchBrowser, shot, textOf, until } from '../../ui/tests/e2e/harness.mjs';
import { endAll, homeEnv, program, standInInfo, startProgram, windowPage } from './programs.mjs';

// Bytes of the answer (headers and the package's first part) the relay
// passes before it holds the rest; the sample package has about 96 KiB.
const PASSED_BYTES = 40_000;

/**
 * A TCP relay to the stand-in that passes the requests at once but holds
 * every answer byte past the first `passed` of a connection until `open()`.
 * The upstream port is set once the stand-in, which names the relay in its
 * feed, has started.
 */
async function startAnswerGate(passed) {
  let upstreamPort = 0;
  let opened = false;
  const held = new Set();
  const sockets = new Set();
  const server = createServer((client) => {
    const upstream = connect(upstreamPort, '127.0.0.1');
    sockets.add(client).add(upstream);
    let sent = 0;
    const queue = [];
    // A null in the queue stands for the end of the answer.
    const release = () => {
      for (const data of queue.splice(0)) data === null ? client.end() : client.write(data);
      held.delete(release);
    };
    client.on('data', (data) => upstream.write(data));
    upstream.on('data', (data) => {
      if (opened) return client.write(data);
      const room = Math.max(0, passed - sent);
      if (room > 0) client.write(data.subarray(0, room));
      sent += Math.min(room, data.length);
      if (data.length > room) {
        queue.push(data.subarray(room));
        held.add(release);
      }
    });
    upstream.on('end', () => (opened ? client.end() : queue.push(null)));
    const end = () => {
      client.destroy();
      upstream.destroy();
      sockets.delete(client);
      sockets.delete(upstream);
      held.delete(release);
    };
    client.on('error', end).on('close', end);
    upstream.on('error', end);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    setUpstream(port) {
      upstreamPort = port;
    },
    held: () => held.size,
    open() {
      opened = true;
      for (const release of [...held]) release();
    },
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

describe('launcher update through the loopback bridge', () => {
  let temp;
  let service;
  let gate;
  let bridge;
  let browser;
  const bin = () => join(temp, 'bin');
  const tmp = () => join(temp, 'tmp');
  // Where the launcher writes the installer: its own data folder, not TMPDIR.
  const updates = () => join(temp, 'home', '.local', 'share', 'net.corvantis.launcher', 'update');

  before(async () => {
    temp = await mkdtemp(join(tmpdir(), 'cvx-e2e-update-'));
    for (const d of ['home', 'bin', 'tmp']) await mkdir(join(temp, d), { recursive: true });
    const launcher = join(bin(), 'corvantis-launcher');
    await copyFile(program('CVX_LOOPBACK_BRIDGE'), launcher);
    await chmod(launcher, 0o755);

    gate = await startAnswerGate(PASSED_BYTES);
    service = await startProgram(program('CVX_DEVSERVER'), [
      '--port', '0', '--download-port', '0', '--update-offer', 'newer',
      '--update-package-base', `${gate.url}/api/v1/launcher/package`,
    ]);
    const info = standInInfo(service.lines[0]);
    assert.match(info.update_pubkey ?? '', /^[A-Za-z0-9+/=]{152}$/, service.lines[0]);
    gate.setUpstream(Number(new URL(info.api_base).port));

    // The installer installs into bin/; TMPDIR stays empty.
    bridge = await startProgram(
      launcher,
      ['--api-base', info.api_base, '--update-pubkey', info.update_pubkey],
      { env: homeEnv(join(temp, 'home'), { TMPDIR: tmp(), CVX_SAMPLE_INSTALL_DIR: bin() }), lines: 2 },
    );
    browser = await launchBrowser();
  });

  after(() => endAll({ browser, started: [bridge, gate, service], temp }));

  it('offers the newer launcher, shows its download and ends for the installer', async () => {
    const page = await windowPage(browser);
    await page.goto(bridge.lines[0]);
    await page.getByTestId('app').waitFor();

    // The start-up's check finds the release; a busy machine may be slow.
    await until(async () => (await textOf(page, 'action-button').catch(() => null)) === 'Update v1.0.46',
      'the offered update', 30_000);
    assert.equal(await page.getByTestId('action-button').isDisabled(), false);
    await shot(page, 'update-offered');

    const exited = new Promise((r) => bridge.child.once('exit', (code, signal) => r({ code, signal })));
    await page.getByTestId('action-button').click();

    // Part of the package is in, the rest waits at the relay.
    const percent = await until(async () => {
      if (gate.held() === 0) return null;
      const m = /^Updating\.\.\. (\d+)%$/.exec(await textOf(page, 'action-button').catch(() => ''));
      return m && Number(m[1]) > 0 && Number(m[1]) < 100 ? Number(m[1]) : null;
    }, 'update progress while the relay holds the package', 60_000);
    assert.equal(await page.getByTestId('action-button').isDisabled(), true);
    const status = await textOf(page, 'status-state');
    assert.match(status, new RegExp(`^Updating launcher\\.\\.\\. v1\\.0\\.46 ${percent}% [\\d.]+ KB / 9[\\d.]+ KB$`));
    await shot(page, 'update-progress');

    gate.open();
    // The verified installer runs and the launcher ends with 0...
    assert.deepEqual(await exited, { code: 0, signal: null });
    // ...after which the installer puts the offered build in place.
    const record = await until(() => readFile(join(bin(), 'installer-record.txt'), 'utf8').catch(() => null),
      'the installer to finish', 60_000);
    assert.equal(record, '--passive\nlauncher-ended-first=yes\n');
    assert.match(await readFile(join(bin(), 'corvantis-launcher'), 'utf8'), /echo "Corvantis launcher 1\.0\.46"/);
    const folders = await readdir(updates());
    assert.equal(folders.length, 1);
    assert.match(folders[0], /^corvantis-update-/);
    // The installer, and its process recorded beside it for the next start.
    assert.deepEqual((await readdir(join(updates(), folders[0]))).sort(),
      ['corvantis-launcher-setup', 'installer-process']);
    assert.deepEqual(await readdir(tmp()), []);

    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
