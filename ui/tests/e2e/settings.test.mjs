import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { expectText, host, openApp, setupSuite, shotThemes, textOf, until } from './harness.mjs';

const SETTINGS = {
  installPath: '/games/Corvantis',
  mipMapping: 'Trilinear',
  windowWidth: 1600,
  windowHeight: 901,
  bgResW: 2048,
  bgResH: 2048,
  sound: true,
  envAnimation: 2,
  consoleKey: 'Backquote',
  screenshotToScreenRes: false,
  gamma: 75,
  bumpMapping: true,
  textures: 'Standard',
  mapCompression: true,
  hardwareMouse: true,
  maxSounds: 16,
  windowMode: 'Borderless',
  fonts: 'HighQuality',
  menuResW: 1024,
  menuResH: 768,
  graphicsStabilization: false,
  maintainAspectRatio: true,
  p2pEnabled: false,
  uploadLimit: 0,
  language: 'English',
  openingMovie: false,
  gamepadEnabled: false,
  xinput: false,
  forceFeedback: true,
  pivotOverlays: { 'zeta-hud': true, 'Alpha Map': false, beta: true },
};

/**
 * An installed game with `data.settings`; saves are refused as the launcher
 * refuses them (a missing value, no folder), and the gamepad tool exists.
 */
function settingsHost(h, data) {
  h.reply('get_install_status', { installed: true, install_path: data.settings.installPath || '/games/Corvantis', files_verified: true });
  h.reply('get_settings', data.settings);
  h.on('save_settings', (a) => {
    for (const [key, value] of Object.entries(a.settings)) {
      if (value === null) throw `invalid args \`settings\` for command \`save_settings\`: ${key}: invalid type: null, expected u32`;
    }
    if (a.settings.installPath === '') throw 'No install path configured. Run the setup wizard first.';
    return null;
  });
  h.on('check_file_exists', (a) => String(a.path).endsWith('\\ToolsUS\\FFXiPadConfig.exe') && String(a.path).startsWith('/games/'));
}

// The failure red of text on the dark theme: #f87171, readable at 4.5:1.
const ERROR_RED = 'rgb(248, 113, 113)';

const saves = (page) => host(page, (h) => h.callsOf('save_settings'));
const lastSaved = async (page) => (await saves(page)).at(-1);
const flip = (page, name) => page.getByRole('checkbox', { name, exact: true }).locator('xpath=..').click();
const toast = (page) => textOf(page, 'settings-toast');

/** Moves a slider with the keyboard: the record follows, the key's release saves. */
async function slide(page, label, key, times = 1) {
  const slider = page.getByRole('slider', { name: label });
  await slider.focus();
  for (let i = 0; i < times; i++) await slider.press(key);
}

describe('settings page', () => {
  let ctx;
  before(async () => (ctx = await setupSuite()));
  after(async () => ctx.close());

  it('general: shows the record, saves it whole on every change', async () => {
    const page = await openApp(ctx, { path: '/settings', setup: settingsHost, data: { settings: SETTINGS } });
    await expectText(page, 'slider-gamma-value', '0.5');
    await expectText(page, 'slider-maxSounds-value', '16');
    await until(async () => (await page.getByRole('button', { name: 'Configure Gamepad Buttons' }).isEnabled()), 'the gamepad tool');
    assert.equal(await page.getByRole('button', { name: 'Configure Gamepad Buttons' }).getAttribute('title'), 'Open gamepad configuration');
    // The page and the start-up's P2P step both read the installation's settings.
    assert.ok((await host(page, (h) => h.callsOf('get_settings'))).every((a) => a.installPath === '/games/Corvantis'));
    // A console key the list lacks selects nothing, and is saved as it is.
    assert.equal(await page.getByRole('combobox', { name: 'Console Key' }).evaluate((el) => el.selectedIndex), -1);
    // Gamepad off: its two sub-settings are dimmed and do not react.
    assert.equal(await page.getByTestId('setting-xinput').evaluate((el) => getComputedStyle(el).opacity), '0.4');
    await expectText(page, 'mode-Borderless', '✓ Borderless Window');
    // A size no preset has: "Custom", last and chosen.
    const resolution = page.getByRole('combobox', { name: 'Resolution' });
    assert.equal(await resolution.inputValue(), 'Custom');
    assert.equal((await resolution.locator('option').allTextContents()).at(-1), 'Custom');
    await shotThemes(page, 'settings-general');

    await flip(page, 'Sound');
    await until(async () => (await saves(page)).length === 1, 'a save');
    const first = await lastSaved(page);
    assert.equal(first.loader, 'ashita');
    assert.deepEqual(Object.keys(first.settings), Object.keys(SETTINGS));
    assert.equal(first.settings.sound, false);
    assert.equal(first.settings.consoleKey, 'Backquote');

    await slide(page, 'Gamma', 'ArrowLeft', 3);
    await until(async () => (await saves(page)).length === 4, 'a save per key release');
    assert.equal((await lastSaved(page)).settings.gamma, 72);
    await expectText(page, 'slider-gamma-value', '0.4');

    await page.getByTestId('mode-Fullscreen').click();
    await until(async () => (await lastSaved(page))?.settings.windowMode === 'Fullscreen', 'the window mode');

    await page.getByRole('spinbutton', { name: 'Window height' }).fill('900');
    assert.equal(await resolution.inputValue(), '1600 x 900');
    assert.equal((await resolution.locator('option').allTextContents()).includes('Custom'), false);
    const before = (await saves(page)).length;
    await page.getByRole('spinbutton', { name: 'Window height' }).blur();
    await until(async () => (await saves(page)).length === before + 1, 'the save on leaving the field');
    await resolution.selectOption('1280 x 720');
    await until(async () => (await lastSaved(page)).settings.windowWidth === 1280, 'the preset');
    assert.equal((await lastSaved(page)).settings.windowHeight, 720);

    // A number field holding what the launcher cannot store is not sent: it
    // is marked, and the page says what is wrong beside it and in its toast.
    const width = page.getByRole('spinbutton', { name: 'Window width' });
    const height = page.getByRole('spinbutton', { name: 'Window height' });
    const sent = (await saves(page)).length;
    for (const [field, typed, problem] of [
      [width, '', 'Enter a whole number from 1 to 16,384 as the window width.'],
      [width, '-5', 'The window width can be from 1 to 16,384 pixels.'],
      [width, '99999999', 'The window width can be from 1 to 16,384 pixels.'],
      [width, '1280.5', 'The window width must be a whole number from 1 to 16,384.'],
    ]) {
      await field.fill(typed);
      await field.blur();
      await expectText(page, 'settings-toast', `Settings not saved. ${problem}`);
      await expectText(page, 'problem-windowWidth', problem);
      assert.equal(await field.getAttribute('aria-invalid'), 'true', typed);
      assert.equal(await field.inputValue(), typed);
      // The field names its problem for assistive technology.
      assert.equal(await field.getAttribute('aria-describedby'), 'problem-windowWidth');
    }
    await height.fill('0');
    await height.blur();
    await expectText(page, 'problem-windowHeight', 'The window height can be from 1 to 16,384 pixels.');
    assert.equal((await saves(page)).length, sent);
    // Put right, each loses its mark as it is typed, and the record goes whole.
    await width.fill('1280');
    await until(async () => (await page.getByTestId('problem-windowWidth').count()) === 0, 'the mark to go');
    assert.equal(await width.getAttribute('aria-invalid'), null);
    await height.fill('720');
    await height.blur();
    await until(async () => (await saves(page)).length === sent + 1, 'the save once both are right');
    assert.deepEqual([(await lastSaved(page)).settings.windowWidth, (await lastSaved(page)).settings.windowHeight], [1280, 720]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('the gamepad tool runs, its registry values are copied, and the record is read again', async () => {
    const page = await openApp(ctx, { path: '/settings', setup: settingsHost, data: { settings: SETTINGS } });
    const button = page.getByRole('button', { name: 'Configure Gamepad Buttons' });
    await until(() => button.isEnabled(), 'the gamepad tool');
    await host(page, (h, s) => h.reply('get_settings', { ...s, gamepadEnabled: true, xinput: true }), SETTINGS);
    const reads = await host(page, (h) => h.callsOf('get_settings').length);
    await button.click();
    await until(async () => (await host(page, (h) => h.callsOf('get_settings').length)) === reads + 1, 'the reload');
    assert.deepEqual(await host(page, (h) => h.callsOf('run_executable')), [
      { path: '/games/Corvantis\\Game\\SquareEnix\\FINAL FANTASY XI\\ToolsUS\\FFXiPadConfig.exe' },
    ]);
    assert.deepEqual(await host(page, (h) => h.callsOf('sync_gamepad_from_registry')), [{ installPath: '/games/Corvantis' }]);
    await until(() => page.getByRole('checkbox', { name: 'XInput (Xbox)' }).isChecked(), 'the reloaded record');

    await host(page, (h) => h.fail('run_executable', 'Failed to launch x: not found'));
    await button.click();
    await until(async () => (await toast(page).catch(() => '')) === 'Gamepad config error: Failed to launch x: not found', 'the failure');
    assert.equal(await page.getByTestId('settings-toast').evaluate((el) => getComputedStyle(el).color), ERROR_RED);
    await page.close();
  });

  it('graphics and pivot: sliders store their table values, overlays switch by name', async () => {
    const page = await openApp(ctx, { path: '/settings', setup: settingsHost, data: { settings: SETTINGS } });
    await expectText(page, 'slider-gamma-value', '0.5');
    await page.getByRole('tab', { name: 'Graphics' }).click();
    for (const [id, shown] of [['envAnimation', 'Smooth'], ['textures', 'High'], ['fonts', 'Very High'], ['mipMapping', 'Trilinear']]) {
      await expectText(page, `slider-${id}-value`, shown);
    }
    await shotThemes(page, 'settings-graphics');
    await slide(page, 'Textures', 'ArrowRight');
    await until(async () => (await lastSaved(page))?.settings.textures === 'High', 'the textures');
    await slide(page, 'Mip Mapping', 'ArrowLeft', 3);
    await until(async () => (await lastSaved(page))?.settings.mipMapping === 'Default', 'the mip mapping');
    await slide(page, 'Environment Animation', 'ArrowLeft');
    await until(async () => (await lastSaved(page))?.settings.envAnimation === 1, 'the animation');
    await page.getByRole('spinbutton', { name: 'Menu height' }).fill('1024');
    await page.getByRole('spinbutton', { name: 'Menu height' }).blur();
    await until(async () => (await lastSaved(page))?.settings.menuResH === 1024, 'the menu size');

    await page.getByRole('tab', { name: 'Pivot' }).click();
    assert.deepEqual(await page.getByTestId('overlay-row').locator('.label').allTextContents(), ['Alpha Map', 'beta', 'zeta-hud']);
    await shotThemes(page, 'settings-pivot');
    await flip(page, 'Alpha Map');
    await until(async () => (await lastSaved(page))?.settings.pivotOverlays['Alpha Map'] === true, 'the overlay');
    assert.deepEqual((await lastSaved(page)).settings.pivotOverlays, { 'zeta-hud': true, 'Alpha Map': true, beta: true });
    await page.close();
  });

  it('without an installation: the launcher\'s defaults, no overlays, and every change refused', async () => {
    const page = await openApp(ctx, { path: '/settings' });
    await until(async () => (await host(page, (h) => h.callsOf('get_settings').length)) === 1, 'the settings');
    assert.deepEqual(await host(page, (h) => h.callsOf('get_settings')), [{ installPath: null }]);
    await host(page, (h) => h.fail('save_settings', 'No install path configured. Run the setup wizard first.'));
    await flip(page, 'Hardware Mouse');
    await expectText(page, 'settings-toast', 'Save error: No install path configured. Run the setup wizard first.');
    assert.equal(await page.getByRole('button', { name: 'Configure Gamepad Buttons' }).getAttribute('title'), 'Gamepad config not found at expected path');
    assert.deepEqual(await host(page, (h) => h.callsOf('check_file_exists')), []);
    await page.getByRole('tab', { name: 'Pivot' }).click();
    await expectText(page, 'no-overlays', 'No overlay mods found in polplugins/DATs/');
    await page.close();
  });

  it('misc: the download folder, P2P seeding and its status', async () => {
    const page = await openApp(ctx, { path: '/settings', setup: settingsHost, data: { settings: SETTINGS }, clock: true });
    await expectText(page, 'slider-gamma-value', '0.5');
    await page.getByRole('tab', { name: 'Misc' }).click();
    // A stored limit of 0 is none: the slider stands at its last position, which reads so.
    await expectText(page, 'slider-uploadLimit-value', 'No limit');
    assert.equal(await page.getByRole('slider', { name: 'Upload Limit (Mbit/s)' }).inputValue(), '126');
    await expectText(page, 'p2p-box', 'P2P is disabled');

    // Typing a folder asks for the gamepad tool once, after the typing. The
    // page's clock stands still meanwhile, so that the typing takes no time
    // at all however slow the machine; the jump to the pause lets the check
    // of the loaded folder run first.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    const checks = async () => (await host(page, (h) => h.callsOf('check_file_exists'))).length;
    const before = await checks();
    const field = page.getByRole('textbox', { name: 'Download Location' });
    await field.fill('');
    await field.pressSequentially('/games/Other');
    assert.equal(await checks(), before);
    await page.clock.runFor(400);
    await until(async () => (await checks()) === before + 1, 'one check');
    assert.deepEqual((await host(page, (h) => h.callsOf('check_file_exists'))).at(-1), {
      path: '/games/Other\\Game\\SquareEnix\\FINAL FANTASY XI\\ToolsUS\\FFXiPadConfig.exe',
    });
    assert.equal(await saves(page).then((s) => s.length), 0);
    await page.clock.resume();
    await field.blur();
    await until(async () => (await lastSaved(page))?.settings.installPath === '/games/Other', 'the folder saved');
    await page.getByRole('button', { name: 'Browse' }).click();
    await until(async () => (await lastSaved(page))?.settings.installPath === '/games/Corvantis', 'the chosen folder saved');
    assert.deepEqual((await host(page, (h) => h.callsOf('plugin:dialog|open'))).at(-1), {
      options: { directory: true, multiple: false, title: 'Select FFXI Install Path' },
    });

    // A service that does not start: the toast, and the switch back off on the page and on disk.
    await host(page, (h) => h.fail('start_p2p', 'start_p2p is not available in this build yet'));
    await flip(page, 'Enable P2P Seeding');
    await expectText(page, 'settings-toast', 'P2P toggle error: start_p2p is not available in this build yet');
    await until(async () => (await lastSaved(page)).settings.p2pEnabled === false, 'the switch saved off');
    assert.equal(await page.getByRole('checkbox', { name: 'Enable P2P Seeding' }).isChecked(), false);
    assert.deepEqual((await saves(page)).slice(-2).map((s) => s.settings.p2pEnabled), [true, false]);
    await expectText(page, 'p2p-box', 'P2P is disabled');

    // One that starts shows its status at once.
    await host(page, (h) => {
      h.reply('start_p2p', null);
      h.reply('get_p2p_status', {
        active: true, peer_id: '7f3a9c21d4e5', peer_count: 3, upload_speed_bps: 1610612736, download_speed_bps: 0,
        total_uploaded: 1610612736, total_downloaded_from_peers: 0,
      });
    });
    await flip(page, 'Enable P2P Seeding');
    await expectText(page, 'p2p-box', 'Active 7f3a9c21 Connected Peers 3 Upload Speed 1.5 GB/s Download Speed 0 B/s Session Uploaded 1.50 GB');
    assert.deepEqual((await host(page, (h) => h.callsOf('start_p2p'))).at(-1), { installPath: '/games/Corvantis', uploadLimit: 0 });
    await slide(page, 'Upload Limit (Mbit/s)', 'ArrowLeft', 2);
    await until(async () => (await lastSaved(page))?.settings.uploadLimit === 124, 'the upload limit');
    await expectText(page, 'slider-uploadLimit-value', '124');
    await slide(page, 'Upload Limit (Mbit/s)', 'End');
    await until(async () => (await lastSaved(page))?.settings.uploadLimit === 0, 'no upload limit');
    await expectText(page, 'slider-uploadLimit-value', 'No limit');
    await shotThemes(page, 'settings-misc');
    await page.close();
  });

  it('troubleshooting: folders, re-apply and verify say what happened', async () => {
    const page = await openApp(ctx, { path: '/settings', setup: settingsHost, data: { settings: SETTINGS } });
    await expectText(page, 'slider-gamma-value', '0.5');
    await page.getByRole('tab', { name: 'Misc' }).click();
    await page.getByRole('button', { name: 'View log file' }).click();
    await page.getByRole('button', { name: 'Open install folder' }).click();
    await until(async () => (await host(page, (h) => h.callsOf('open_folder').length)) === 2, 'two folders');
    assert.deepEqual(await host(page, (h) => h.callsOf('open_folder')), [
      { path: '/home/player/.local/share/net.corvantis.launcher/logs' },
      { path: '/games/Corvantis' },
    ]);

    await page.getByRole('button', { name: 'Re-apply last patch' }).click();
    await expectText(page, 'settings-toast', 'Game files are already up to date');
    await host(page, (h) => h.reply('check_for_game_update', { update_available: true, files_to_update: 2, download_size: 1048576 }));
    await page.getByRole('button', { name: 'Re-apply last patch' }).click();
    await expectText(page, 'settings-toast', 'Patch applied successfully');
    await host(page, (h) => h.fail('check_for_game_update', 'Manifest server returned 500'));
    await page.getByRole('button', { name: 'Re-apply last patch' }).click();
    await expectText(page, 'settings-toast', 'Patch failed: Manifest server returned 500');

    await host(page, (h) => h.hold('verify_files'));
    await page.getByTestId('verify-button').click();
    await expectText(page, 'verify-button', 'Verifying... 0%');
    assert.equal(await page.getByTestId('verify-button').isDisabled(), true);
    await host(page, (h) => h.release('verify_files', { error: 'No Corvantis installation found. Please run the installer first.' }));
    await expectText(page, 'verify-result', 'Verification failed: No Corvantis installation found. Please run the installer first.');
    assert.equal(await page.getByTestId('verify-result').evaluate((el) => getComputedStyle(el).color), ERROR_RED);
    // The result outlives the page.
    await page.getByRole('link', { name: 'Home' }).click();
    await page.getByRole('link', { name: 'Settings' }).click();
    await page.getByRole('tab', { name: 'Misc' }).click();
    await expectText(page, 'verify-result', 'Verification failed: No Corvantis installation found. Please run the installer first.');
    await page.close();
  });

  it('re-apply without an installation says so and syncs nothing', async () => {
    const page = await openApp(ctx, { path: '/settings' });
    await page.getByRole('tab', { name: 'Misc' }).click();
    await page.getByRole('button', { name: 'Re-apply last patch' }).click();
    await expectText(page, 'settings-toast', 'Nothing to re-apply: the game is not installed');
    assert.deepEqual(await host(page, (h) => h.callsOf('sync_addons')), []);
    await page.getByRole('button', { name: 'View log file' }).click();
    await until(async () => (await host(page, (h) => h.callsOf('open_folder').length)) === 1, 'the log folder');
    await page.close();
  });
});
