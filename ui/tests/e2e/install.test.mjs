import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { expectText, host, openApp, progress, setupSuite, shot, textOf, until } from './harness.mjs';

describe('install flow', () => {
  let ctx;
  before(async () => (ctx = await setupSuite()));
  after(async () => ctx.close());

  it('installs with progress, then offers Play after login', async () => {
    const page = await openApp(ctx, { setup: (h) => h.hold('start_install') });
    await expectText(page, 'action-button', 'Install');
    await page.getByTestId('action-button').click();
    await until(() => host(page, (h) => h.heldCount('start_install') === 1), 'start_install');
    await host(page, (h, p) => h.emit('download-progress', p), progress(0, 8));
    await host(page, (h, p) => h.emit('download-progress', p), progress(3, 8, { speed_bps: 3145728, eta_seconds: 125, current_file: 'Game/ROM/1/1.DAT', peer_percent: 25 }));
    await expectText(page, 'action-button', 'Installing... 38%');
    await expectText(page, 'status-state', 'Installing... 38% 3.0 MB/s ETA: 2m 05s 1.DAT 25% from peers');
    assert.equal(await page.getByTestId('action-button').isDisabled(), true);
    await shot(page, 'install-progress');
    await host(page, (h, p) => h.emit('download-progress', p), progress(8, 8));
    await host(page, (h) => h.release('start_install', { value: null }));
    await expectText(page, 'status-text', 'Game is ready to play');
    await expectText(page, 'action-button', 'Play');
    assert.equal(await page.getByTestId('action-button').getAttribute('title'), 'Log in to play');
    assert.equal(await page.getByTestId('action-button').isDisabled(), true);
    assert.deepEqual(await host(page, (h) => h.callsOf('start_install')), [{ installPath: '/games/Corvantis' }]);
    assert.equal(await host(page, (h) => h.listenerCount('download-progress') + h.listenerCount('download-error')), 0);
    await shot(page, 'install-done');
    await page.close();
  });

  it('an error event keeps the run busy; the command failure then offers Retry', async () => {
    const page = await openApp(ctx, { setup: (h) => h.hold('start_install') });
    await page.getByTestId('action-button').click();
    await until(() => host(page, (h) => h.heldCount('start_install') === 1), 'start_install');
    await host(page, (h, p) => h.emit('download-progress', p), progress(1, 4));
    await host(page, (h) => h.emit('download-error', { message: 'HTTP 503 for chunk 9f2c', file: 'Game/a.dat' }));
    await expectText(page, 'action-button', 'Installing... 25%');
    assert.equal(await page.getByRole('button', { name: 'Retry' }).count(), 0);
    await host(page, (h) => h.release('start_install', { error: '1 chunk(s) failed to download. Restart to resume.\nHTTP 503 for chunk 9f2c' }));
    await until(async () => (await textOf(page, 'status-text')).startsWith('1 chunk(s) failed to download.'), 'install error');
    await expectText(page, 'action-button', 'Install');
    await shot(page, 'install-error');
    // A long failure is cut to the status bar's width; its whole text stays a hover away, and Retry in the window.
    const long = `Failed to create ${'/games/a rather long folder name'.repeat(6)}/.launcher: Not a directory (os error 20)`;
    await host(page, (h, text) => h.fail('start_install', text), long);
    await host(page, (h) => h.unhold('start_install'));
    await page.getByRole('button', { name: 'Retry' }).click();
    await until(async () => (await page.getByTestId('status-text').getAttribute('title')) === long, 'the whole failure as the tooltip');
    await page.setViewportSize({ width: 800, height: 600 });
    const retry = await page.getByRole('button', { name: 'Retry' }).boundingBox();
    assert.ok(retry.x + retry.width <= 800, JSON.stringify(retry));
    await page.setViewportSize({ width: 960, height: 680 });
    // Retry runs the whole flow again, folder choice included.
    await host(page, (h) => h.reply('start_install', null));
    await page.getByRole('button', { name: 'Retry' }).click();
    await expectText(page, 'status-text', 'Game is ready to play');
    assert.equal(await host(page, (h) => h.callsOf('plugin:dialog|open').length), 3);
    await page.close();
  });

  it('cancelling the folder choice returns to Install without a message', async () => {
    const page = await openApp(ctx, { setup: (h) => h.reply('plugin:dialog|open', null) });
    await page.getByTestId('action-button').click();
    await until(() => host(page, (h) => h.callsOf('plugin:dialog|open').length === 1), 'dialog');
    await expectText(page, 'action-button', 'Install');
    await expectText(page, 'status-text', 'Game not installed');
    await page.close();
  });

  it('refuses a folder without enough space', async () => {
    const page = await openApp(ctx, {
      setup: (h) => h.reply('get_disk_space', { available_bytes: 2 * 2 ** 30, required_bytes: 15 * 2 ** 30 }),
    });
    await page.getByTestId('action-button').click();
    await expectText(page, 'status-text', 'Insufficient disk space. Available: 2.0 GB, Required: 15.0 GB.');
    assert.equal(await host(page, (h) => h.callsOf('start_install').length), 0);
    await page.close();
  });

  it('a verification shows its progress; a failed repair leaves the game not ready until a retry succeeds', async () => {
    const page = await openApp(ctx, {
      setup: (h) => {
        h.reply('auto_login', { success: true, username: 'u', game_username: 'Ayla', email: 'a@b.c', error: null });
        h.on('start_install', (_a, host) => {
          host.emit('download-progress', { completed_chunks: 2, total_chunks: 2, bytes_downloaded: 1, total_bytes: 1, speed_bps: 0, eta_seconds: 0, current_file: 'a', peer_percent: 0, server_percent: 100 });
          return null;
        });
        h.hold('verify_files');
      },
    });
    await page.getByTestId('action-button').click();
    await expectText(page, 'action-button', 'Play');
    await page.getByRole('link', { name: 'Settings' }).click();
    await page.getByRole('tab', { name: 'Misc' }).click();
    await page.getByTestId('verify-button').click();
    await until(() => host(page, (h) => h.heldCount('verify_files') === 1), 'verify_files');
    // First the hashing of the files on disk, with how far it has got.
    await host(page, (h, p) => h.emit('download-progress', p),
      progress(6, 8, { phase: 'checking', speed_bps: 900 * 1048576, eta_seconds: 3, current_file: 'Game/ROM/1/a.dat' }));
    await expectText(page, 'verify-button', 'Verifying... 75%');
    await expectText(page, 'status-state', 'Verifying game files... 75% 900.0 MB/s ETA: 3s a.dat');
    await shot(page, 'verify-checking');
    // Then the repair's download, which the status bar shows as it shows an install.
    await host(page, (h, p) => h.emit('download-progress', p),
      progress(1, 4, { speed_bps: 1536, eta_seconds: 125, current_file: 'Game/ROM/1/b.dat' }));
    await expectText(page, 'verify-button', 'Verifying... 25%');
    await expectText(page, 'status-state', 'Repairing game files... 25% 1.5 KB/s ETA: 2m 05s b.dat');
    await shot(page, 'verify-progress');
    await host(page, (h) => h.emit('download-error', { message: 'HTTP 500 for chunk e1', file: 'Game/b.dat' }));
    await expectText(page, 'verify-result', 'Error: HTTP 500 for chunk e1');
    assert.equal(await page.getByTestId('verify-button').isDisabled(), true);
    // The rest of the repair goes on, rewriting the files: Play waits for it,
    // and closing asks first (the question answered Cancel here).
    assert.equal(await page.getByTestId('action-button').isDisabled(), true);
    assert.equal(await page.getByTestId('action-button').getAttribute('title'), 'Repairing game files...');
    await page.getByRole('button', { name: 'Close' }).click();
    await until(() => host(page, (h) => h.callsOf('plugin:dialog|confirm').length === 1), 'the close question');
    await host(page, (h) => h.release('verify_files', { error: '1 chunk(s) failed to download. Restart to resume.\nHTTP 500 for chunk e1' }));
    await until(async () => (await textOf(page, 'verify-result')).startsWith('Verification failed: 1 chunk(s)'), 'verify failure');
    await until(async () => (await textOf(page, 'status-text')).startsWith('Verification failed: 1 chunk(s)'), 'the failure in the status bar');
    // The damaged files are not good: Play waits for a repair that succeeds.
    assert.equal(await page.getByTestId('action-button').isDisabled(), true);
    assert.equal(await page.getByTestId('action-button').getAttribute('title'), 'Game files need repair');
    assert.equal(await host(page, (h) => h.callsOf('plugin:window|destroy').length), 0);
    // No repair under way any more: the window closes without a question.
    await page.getByRole('button', { name: 'Close' }).click();
    await until(() => host(page, (h) => h.callsOf('plugin:window|destroy').length === 1), 'window destroyed');
    assert.equal(await host(page, (h) => h.callsOf('plugin:dialog|confirm').length), 1);
    await shot(page, 'verify-failed');

    // Retry runs the verification again; a run that repairs a file says so.
    await page.getByRole('button', { name: 'Retry' }).click();
    await until(() => host(page, (h) => h.heldCount('verify_files') === 1), 'the second verify_files');
    await host(page, (h, p) => h.emit('download-progress', p), progress(0, 2, { current_file: 'Game/b.dat' }));
    await host(page, (h, p) => h.emit('download-progress', p), progress(1, 2, { current_file: 'Game/b.dat' }));
    await host(page, (h, p) => h.emit('download-progress', p), progress(2, 2, { current_file: 'Game/b.dat' }));
    await host(page, (h) => h.release('verify_files', { value: { repaired_files: 1 } }));
    await expectText(page, 'verify-result', 'Files verified — 1 file repaired');
    await expectText(page, 'status-text', 'Game is ready to play');
    assert.equal(await page.getByTestId('action-button').isDisabled(), false);
    assert.equal(await host(page, (h) => h.callsOf('verify_files').length), 2);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
  it('a run whose bytes stop shows as stalled, with no time left, until they flow again', async () => {
    const page = await openApp(ctx, { setup: (h) => h.hold('start_install') });
    await page.getByTestId('action-button').click();
    await until(() => host(page, (h) => h.heldCount('start_install') === 1), 'start_install');
    const send = (p) => host(page, (h, payload) => h.emit('download-progress', payload), p);
    await send(progress(0, 10));
    await send(progress(3, 10, { speed_bps: 6.3 * 1048576, eta_seconds: 25, current_file: 'Game/ROM/1/10.DAT' }));
    await expectText(page, 'status-state', 'Installing... 30% 6.3 MB/s ETA: 25s 10.DAT');
    // The launcher goes on telling, once a second, with no bytes.
    await send(progress(3, 10, { current_file: 'Game/ROM/1/10.DAT' }));
    await expectText(page, 'status-state', 'Installing... 30% Stalled — no data received 10.DAT');
    await shot(page, 'install-stalled');
    await send(progress(4, 10, { speed_bps: 1048576, eta_seconds: 24, current_file: 'Game/ROM/1/10.DAT' }));
    await expectText(page, 'status-state', 'Installing... 40% 1.0 MB/s ETA: 24s 10.DAT');
    await host(page, (h) => h.release('start_install', { value: null }));
    await expectText(page, 'status-text', 'Game is ready to play');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('a launcher update that fails after its download shows the failure and leaves "Restarting"', async () => {
    const page = await openApp(ctx, {
      setup: (h) => {
        h.reply('check_launcher_update', { update_available: true, version: '1.0.46' });
        h.hold('install_launcher_update');
      },
    });
    await expectText(page, 'action-button', 'Update v1.0.46');
    await page.getByTestId('action-button').click();
    await until(() => host(page, (h) => h.heldCount('install_launcher_update') === 1), 'install_launcher_update');
    await host(page, (h) => {
      const ref = h.callsOf('install_launcher_update')[0].onEvent;
      h.sendChannel(ref, { event: 'Started', data: { content_length: 100 } });
      h.sendChannel(ref, { event: 'Progress', data: { chunk_length: 100 } });
      h.sendChannel(ref, { event: 'Finished' });
    });
    await expectText(page, 'status-text', 'Restarting to apply update...');
    const checks = await host(page, (h) => h.callsOf('check_launcher_update').length);
    await host(page, (h) => h.release('install_launcher_update', { error: 'Update download/install failed: the package signature is not valid: bad' }));
    await expectText(page, 'toast', 'Launcher update failed: Update download/install failed: the package signature is not valid: bad');
    await expectText(page, 'status-text', 'Game not installed');
    // A new check finds the offer again; the button points at it.
    await until(async () => (await host(page, (h) => h.callsOf('check_launcher_update').length)) === checks + 1, 'a new check');
    await expectText(page, 'action-button', 'Update v1.0.46');
    await shot(page, 'update-failed');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
