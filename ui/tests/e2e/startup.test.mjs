import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { expectText, host, openApp, setupSuite, shot, textOf, until } from './harness.mjs';

describe('start-up and timers', () => {
  let ctx;
  before(async () => (ctx = await setupSuite()));
  after(async () => ctx.close());

  it('runs the start-up sequence and shows the idle window', async () => {
    const page = await openApp(ctx);
    await expectText(page, 'launcher-version', 'Launcher v1.4.2');
    await expectText(page, 'server-indicator', `${(1234).toLocaleString('en-US')} Online`);
    await expectText(page, 'action-button', 'Install');
    await expectText(page, 'status-text', 'Game not installed');
    const calls = await host(page, (h) => h.calls.map((c) => c.cmd));
    for (const cmd of ['plugin:app|version', 'check_launcher_update', 'auto_login', 'get_server_status', 'get_install_status', 'get_p2p_status']) {
      assert.ok(calls.includes(cmd), `${cmd} called`);
    }
    assert.ok(calls.indexOf('plugin:app|version') < calls.indexOf('check_launcher_update'), 'version first');
    // The start-up loads the news; the Home page asks for the chat invite itself.
    assert.deepEqual(await host(page, (h) => h.callsOf('api_get_public').filter((a) => a.path.startsWith('/news'))), [
      { path: '/news?type=news' },
      { path: '/news?type=patch_notes' },
    ]);
    assert.ok(await page.getByTestId('hero').isVisible());
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [document.fonts.check('16px Inter'), document.fonts.check('700 32px Cinzel')];
    });
    assert.deepEqual(fonts, [true, true]);
    assert.deepEqual(page.offsite, []);
    assert.deepEqual(page.errors, []);
    await shot(page, 'startup-dark');
    await page.getByRole('button', { name: 'Toggle theme' }).click();
    assert.equal(await page.getByTestId('app').getAttribute('data-theme'), 'light');
    await shot(page, 'startup-light');
    await page.close();
  });

  it('polls on its timers: server status twice a minute, P2P every 5 s, the checks every minute', async () => {
    const page = await openApp(ctx, {
      clock: true,
      setup: (h) => {
        h.reply('get_install_status', { installed: true, install_path: '/games/Corvantis', files_verified: true });
        h.reply('get_p2p_status', { active: true, peer_id: 'x', peer_count: 1, upload_speed_bps: 2048, download_speed_bps: 0, total_uploaded: 0, total_downloaded_from_peers: 0 });
      },
    });
    await expectText(page, 'status-text', 'Game is ready to play');
    await expectText(page, 'p2p-indicator', '1 peer Up 2.0 KB/s');
    const count = (cmd) => host(page, (h, c) => h.callsOf(c).length, cmd);
    const p2p0 = await count('get_p2p_status');
    const server0 = await count('get_server_status');
    const sync0 = await count('sync_addons');
    const update0 = await count('check_launcher_update');
    await page.clock.runFor(5000);
    await until(async () => (await count('get_p2p_status')) === p2p0 + 1, 'one more P2P poll');
    await page.clock.runFor(55000);
    // The layout's own server timer and the periodic checks both ask.
    await until(async () => (await count('get_server_status')) === server0 + 2, 'two more status requests');
    await until(async () => (await count('sync_addons')) === sync0 + 1, 'periodic addon sync');
    await until(async () => (await count('check_for_game_update')) >= 2, 'periodic game-update check');
    assert.equal(await count('check_launcher_update'), update0 + 1);
    assert.equal((await host(page, (h) => h.callsOf('api_get_public').filter((a) => a.path.startsWith('/news')))).length, 4);

    // A peer count other than one reads "peers"; a failing poll hides the indicator.
    await host(page, (h) => h.reply('get_p2p_status', { active: true, peer_id: 'x', peer_count: 3, upload_speed_bps: 0, download_speed_bps: 1048576, total_uploaded: 0, total_downloaded_from_peers: 0 }));
    await page.clock.runFor(5000);
    await expectText(page, 'p2p-indicator', '3 peers Down 1.0 MB/s');
    await host(page, (h) => h.fail('get_p2p_status', 'Lock error: poisoned'));
    await page.clock.runFor(5000);
    await until(async () => (await page.getByTestId('p2p-indicator').count()) === 0, 'indicator hidden');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('starts P2P from the settings once the start-up work is done', async () => {
    const page = await openApp(ctx, {
      setup: (h) => {
        h.reply('get_install_status', { installed: true, install_path: '/games/Corvantis', files_verified: true });
        h.reply('get_settings', { installPath: '/games/Corvantis', p2pEnabled: true, uploadLimit: 4 });
      },
    });
    await until(() => host(page, (h) => h.callsOf('start_p2p').length === 1), 'start_p2p');
    assert.deepEqual(await host(page, (h) => h.callsOf('start_p2p')), [{ installPath: '/games/Corvantis', uploadLimit: 4 }]);
    await page.close();
  });

  it('routes by path, shows the error page for unknown paths and hides the hero off Home', async () => {
    const page = await openApp(ctx, { path: '/nowhere' });
    await until(async () => (await textOf(page, 'page')).startsWith('404'), 'error page');
    await page.getByRole('link', { name: 'Settings' }).click();
    await until(async () => (await textOf(page, 'page')).startsWith('Settings'), 'settings page');
    assert.equal(await page.getByTestId('hero').count(), 0);
    assert.equal(new URL(page.url()).pathname, '/settings');
    await page.getByRole('link', { name: 'Home' }).click();
    await page.getByTestId('hero').waitFor();
    assert.equal(await page.getByRole('link', { name: 'Account' }).count(), 0);
    await page.close();
  });
});
