import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { expectText, host, openApp, setupSuite, shotThemes, textOf, until } from './harness.mjs';
import { CATALOGUE } from './fixtures.mjs';

const SCANNED = {
  addons: [
    { name: 'distance', addon_type: 'addon', description: 'Shows the distance to your target.', enabled: true, installed: true },
    { name: 'fps', addon_type: 'addon', description: '', enabled: false, installed: true },
  ],
  plugins: [],
  loader: 'ashita',
};

/** An installed game whose scan answers `data.scan`. */
function installedWithScan(h, data) {
  h.reply('get_install_status', { installed: true, install_path: '/games/Corvantis', files_verified: true });
  h.reply('scan_extensions', data.scan);
}

const names = (page, panel) => page.getByTestId(`panel-${panel}`).locator('.name').allTextContents();
const switchOf = (page, name) => page.getByRole('checkbox', { name, exact: true });
/** Clicks the switch's visible track, as a player does. */
const flip = (page, name) => switchOf(page, name).locator('xpath=..').click();

describe('extensions page', () => {
  let ctx;
  before(async () => (ctx = await setupSuite()));
  after(async () => ctx.close());

  it('without an installation shows the service catalogue; its switches wait for an installation', async () => {
    const page = await openApp(ctx, { path: '/extensions', serve: { '**/extensions/curated': { json: CATALOGUE } } });
    await until(async () => (await names(page, 'addons')).length === 2, 'the addons');
    assert.deepEqual(await names(page, 'addons'), ['distance', 'fps']);
    assert.deepEqual(await names(page, 'plugins'), ['hardwaremouse']);
    assert.equal(await switchOf(page, 'distance').isChecked(), true);
    assert.equal(await switchOf(page, 'fps').isChecked(), false);
    await expectText(page, 'panel-addons', 'Addons distance v1.2 fps v2.0');

    // A choice made now would be kept nowhere: the switches do not move, and say why.
    assert.equal(await switchOf(page, 'fps').isDisabled(), true);
    await flip(page, 'fps');
    assert.equal(await switchOf(page, 'fps').isChecked(), false);
    assert.equal(await page.getByTestId('extension-row').nth(1).locator('.switch-box').getAttribute('title'),
      'Install the game to turn extensions on or off');
    // The switch does not open its row; the line does.
    assert.equal(await page.getByTestId('extension-description').count(), 0);
    await page.getByTestId('extension-row').first().locator('.name').click();
    await expectText(page, 'extension-description', 'Shows the distance to your target.');
    await page.getByTestId('extension-row').nth(1).locator('.name').click();
    assert.equal(await page.getByTestId('extension-description').count(), 1);
    assert.equal(await page.getByTestId('extension-row').nth(1).locator('[aria-expanded="true"]').count(), 1);

    const commands = await host(page, (h) => h.calls.map((c) => c.cmd));
    for (const cmd of ['sync_addons', 'scan_extensions', 'toggle_addon']) assert.ok(!commands.includes(cmd), cmd);
    assert.equal(page.served.length, 1);
    await shotThemes(page, 'extensions-catalogue');
    assert.deepEqual(page.offsite, []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  for (const [what, answer] of [
    ['404', { status: 404, json: [] }],
    ['500', { status: 500, json: CATALOGUE }],
    ['an object', { json: { addons: CATALOGUE } }],
    ['no answer', { abort: true }],
  ]) {
    it(`a catalogue answering ${what} leaves both panels empty`, async () => {
      const page = await openApp(ctx, { path: '/extensions', serve: { '**/extensions/curated': answer } });
      await expectText(page, 'panel-addons', 'Addons No addons found');
      await expectText(page, 'panel-plugins', 'Plugins No plugins found');
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }

  it('with an installation takes the scan as it is, and switches through the launcher', async () => {
    const page = await openApp(ctx, {
      path: '/extensions',
      setup: installedWithScan,
      data: { scan: SCANNED },
      serve: { '**/extensions/curated': { json: CATALOGUE } },
    });
    await until(async () => (await names(page, 'addons')).length === 2, 'the scanned addons');
    await expectText(page, 'panel-plugins', 'Plugins No plugins found');
    assert.equal(page.served.length, 0);
    const calls = await host(page, (h) => h.calls.filter((c) => ['sync_addons', 'scan_extensions'].includes(c.cmd)));
    assert.deepEqual(calls.slice(-2), [
      { cmd: 'sync_addons', args: { installPath: '/games/Corvantis' } },
      { cmd: 'scan_extensions', args: { installPath: '/games/Corvantis', loader: 'ashita' } },
    ]);

    await flip(page, 'fps');
    await until(() => host(page, (h) => h.callsOf('toggle_addon').length === 1), 'the toggle');
    assert.deepEqual(await host(page, (h) => h.callsOf('toggle_addon')), [{ installPath: '/games/Corvantis', addonName: 'fps', enabled: true }]);

    // A refused switch goes back; the next click asks for the same state again.
    await host(page, (h) => h.fail('toggle_addon', 'Failed to write startup script: disk full'));
    await flip(page, 'distance');
    await until(async () => (await host(page, (h) => h.callsOf('toggle_addon').length)) === 2, 'the refused toggle');
    await until(() => switchOf(page, 'distance').isChecked(), 'the switch back on');
    assert.ok(page.console.some((m) => m === 'error: Failed to toggle addon: Failed to write startup script: disk full'), page.console.join('\n'));
    await flip(page, 'distance');
    await until(async () => (await host(page, (h) => h.callsOf('toggle_addon').length)) === 3, 'the second try');
    assert.deepEqual((await host(page, (h) => h.callsOf('toggle_addon')))[2], { installPath: '/games/Corvantis', addonName: 'distance', enabled: false });
    await shotThemes(page, 'extensions-installed');
    await page.close();
  });

  it('an installation without its catalogue copy shows the service catalogue, switched through the launcher', async () => {
    const page = await openApp(ctx, {
      path: '/extensions',
      setup: installedWithScan,
      data: { scan: { addons: [], plugins: [], loader: 'ashita' } },
      serve: { '**/extensions/curated': { json: CATALOGUE } },
    });
    await until(async () => (await names(page, 'plugins')).length === 1, 'the catalogue');
    await flip(page, 'hardwaremouse');
    await until(() => host(page, (h) => h.callsOf('toggle_addon').length === 1), 'the toggle');
    assert.deepEqual(await host(page, (h) => h.callsOf('toggle_addon')), [{ installPath: '/games/Corvantis', addonName: 'hardwaremouse', enabled: false }]);
    await page.close();
  });

  it('loads again when the installation is found while the page is shown', async () => {
    const page = await openApp(ctx, {
      path: '/extensions',
      setup: (h, data) => {
        h.hold('get_install_status');
        h.reply('scan_extensions', data.scan);
      },
      data: { scan: SCANNED },
      serve: { '**/extensions/curated': { json: CATALOGUE } },
    });
    await until(async () => (await names(page, 'plugins')).length === 1, 'the catalogue first');
    await host(page, (h) => h.release('get_install_status', { value: { installed: true, install_path: '/games/Corvantis', files_verified: true } }));
    await until(async () => (await textOf(page, 'panel-plugins')) === 'Plugins No plugins found', 'the scan');
    assert.deepEqual(await names(page, 'addons'), ['distance', 'fps']);
    await page.close();
  });
});
