import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { expectText, host, openApp, setupSuite, shot, textOf, until } from './harness.mjs';

const loggedInInstalled = (h) => {
  h.reply('auto_login', { success: true, username: 'u', game_username: 'Ayla', email: 'a@b.c', error: null });
  h.reply('get_install_status', { installed: true, install_path: '/games/Corvantis', files_verified: true });
};

describe('action button, close guard and launch', () => {
  let ctx;
  before(async () => (ctx = await setupSuite()));
  after(async () => ctx.close());

  it('closes at once when nothing downloads', async () => {
    const page = await openApp(ctx);
    await expectText(page, 'action-button', 'Install');
    await page.getByRole('button', { name: 'Close' }).click();
    await until(() => host(page, (h) => h.callsOf('plugin:window|destroy').length === 1), 'destroy');
    assert.deepEqual(await host(page, (h) => h.callsOf('plugin:window|close')), [{ label: 'main' }]);
    await page.close();
  });

  it('asks before closing during an install, and only closes on OK', async () => {
    const page = await openApp(ctx, { setup: (h) => h.hold('start_install') });
    await page.getByTestId('action-button').click();
    await until(() => host(page, (h) => h.heldCount('start_install') === 1), 'install running');
    await page.getByRole('button', { name: 'Close' }).click();
    await until(() => host(page, (h) => h.callsOf('plugin:dialog|confirm').length === 1), 'confirm');
    assert.deepEqual(await host(page, (h) => h.callsOf('plugin:dialog|confirm')[0]), {
      message: 'A download is in progress. Are you sure you want to close?',
      title: 'Close Corvantis',
      kind: 'warning',
    });
    assert.equal(await host(page, (h) => h.callsOf('plugin:window|destroy').length), 0);
    await host(page, (h) => h.reply('plugin:dialog|confirm', true));
    await page.getByRole('button', { name: 'Close' }).click();
    await until(() => host(page, (h) => h.callsOf('plugin:window|destroy').length === 1), 'destroy after OK');
    await page.close();
  });

  it('window buttons and the drag region call the window operations', async () => {
    const page = await openApp(ctx);
    await page.mouse.move(200, 16);
    await page.mouse.down();
    await page.mouse.up();
    await until(() => host(page, (h) => h.callsOf('plugin:window|start_dragging').length === 1), 'drag');
    await page.getByRole('button', { name: 'Minimize' }).click();
    await page.getByRole('button', { name: 'Maximize' }).click();
    assert.equal(await host(page, (h) => h.callsOf('plugin:window|minimize').length), 1);
    assert.equal(await host(page, (h) => h.callsOf('plugin:window|toggle_maximize').length), 1);
    await page.close();
  });

  it('Play is blocked while the server is offline', async () => {
    const page = await openApp(ctx, {
      setup: (h) => {
        h.reply('auto_login', { success: true, username: 'u', game_username: 'Ayla', email: 'a@b.c', error: null });
        h.reply('get_install_status', { installed: true, install_path: '/games/Corvantis', files_verified: true });
        h.reply('get_server_status', { online: false, playerCount: 0, version: 'offline' });
      },
    });
    await expectText(page, 'server-indicator', 'Offline');
    await expectText(page, 'action-button', 'Play');
    await until(async () => (await page.getByTestId('action-button').getAttribute('title')) === 'Server is offline', 'tooltip');
    assert.equal(await page.getByTestId('action-button').isDisabled(), true);
    await page.close();
  });

  it('a failed launch shows the banner for 8 seconds', async () => {
    const page = await openApp(ctx, {
      clock: true,
      setup: (h) => {
        h.reply('auto_login', { success: true, username: 'u', game_username: 'Ayla', email: 'a@b.c', error: null });
        h.reply('get_install_status', { installed: true, install_path: '/games/Corvantis', files_verified: true });
        h.fail('launch_and_exit', 'ashita-cli.exe not found in /games/Corvantis/Game. The installation may be incomplete — try updating.');
      },
    });
    await expectText(page, 'action-button', 'Play');
    await until(async () => (await page.getByTestId('action-button').getAttribute('title')) === 'Launch Corvantis', 'ready');
    await page.getByTestId('action-button').click();
    await expectText(page, 'launch-banner', 'Launch failed: ashita-cli.exe not found in /games/Corvantis/Game. The installation may be incomplete — try updating.');
    assert.deepEqual(await host(page, (h) => h.callsOf('launch_and_exit')), [
      { installPath: '/games/Corvantis', loader: 'ashita', username: 'player', password: 'secret', addonStates: [], updatePending: false },
    ]);
    await shot(page, 'launch-failed');
    // A second failure within the 8 seconds shows its own text, but the banner
    // still goes 8 seconds after the first one.
    await page.clock.runFor(3000);
    await host(page, (h) => h.fail('launch_and_exit', 'Failed to start watcher: denied'));
    await page.getByTestId('action-button').click();
    await expectText(page, 'launch-banner', 'Launch failed: Failed to start watcher: denied');
    await page.clock.runFor(5000);
    await until(async () => (await page.getByTestId('launch-banner').count()) === 0, 'banner gone');
    await page.close();
  });

  it('a found launcher update replaces Play and shows its download', async () => {
    const page = await openApp(ctx, {
      setup: (h) => {
        h.reply('auto_login', { success: true, username: 'u', game_username: 'Ayla', email: 'a@b.c', error: null });
        h.reply('get_install_status', { installed: true, install_path: '/games/Corvantis', files_verified: true });
        h.reply('check_launcher_update', { update_available: true, version: '1.5.0' });
        h.hold('install_launcher_update');
      },
    });
    await expectText(page, 'action-button', 'Update v1.5.0');
    await page.getByTestId('action-button').click();
    await until(() => host(page, (h) => h.heldCount('install_launcher_update') === 1), 'install_launcher_update');
    const ref = await host(page, (h) => h.callsOf('install_launcher_update')[0].onEvent);
    assert.match(ref, /^__CHANNEL__:\d+$/);
    await host(page, (h, r) => h.sendChannel(r, { event: 'Started', data: { content_length: 4 * 1048576 } }), ref);
    await host(page, (h, r) => h.sendChannel(r, { event: 'Progress', data: { chunk_length: 1048576 } }), ref);
    await expectText(page, 'action-button', 'Updating... 25%');
    await expectText(page, 'status-state', 'Updating launcher... v1.5.0 25% 1.0 MB / 4.0 MB');
    await shot(page, 'launcher-update-progress');
    await host(page, (h, r) => h.sendChannel(r, { event: 'Progress', data: { chunk_length: 3 * 1048576 } }), ref);
    await host(page, (h, r) => h.sendChannel(r, { event: 'Finished' }), ref);
    await expectText(page, 'status-state', 'Restarting to apply update...');
    // Closing now asks first: the update is still being installed.
    await page.getByRole('button', { name: 'Close' }).click();
    await until(() => host(page, (h) => h.callsOf('plugin:dialog|confirm').length === 1), 'confirm');
    // A failed install offers the update again.
    await host(page, (h) => h.release('install_launcher_update', { error: 'Update download/install failed: signature mismatch' }));
    await expectText(page, 'action-button', 'Update v1.5.0');
    await page.close();
  });
});
