import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../../src/lib/shell/fake';
import { fakeSettings } from '../../src/lib/shell/fake';
import { flush, freshHost } from './harness';
import { installationStore, toastStore } from '../../src/lib/state/stores.svelte';
import { SettingsPage, TOOL_CHECK_DELAY_MS } from '../../src/routes/settings/page.svelte';
import {
  ENV_ANIMATION,
  FONTS,
  MIP_MAPPING,
  TEXTURES,
  currentPreset,
  formatBytes,
  gammaLabel,
  gammaPosition,
  gammaValue,
  gamepadToolPath,
  initialSettings,
  NUMBER_FIELDS,
  numberFieldProblem,
  positionOf,
  presetChoices,
  UPLOAD_SLIDER,
  uploadLimitLabel,
  uploadLimitPosition,
  uploadLimitValue,
} from '../../src/routes/settings/values';
import { formatRate } from '../../src/lib/state/format';

describe('the Upload Limit slider', () => {
  // Where the slider stands and what it shows for a stored limit: 1..125, or its last position for 0 (no limit).
  it.each<[unknown, number, string]>([
    [12, 12, '12'],
    [0, 126, 'No limit'],
    [1, 1, '1'],
    [-5, 1, '1'],
    [125, 125, '125'],
    [500, 125, '125'],
    [7.6, 8, '8'],
    ['x', 1, '1'],
    [null, 1, '1'],
  ])('a stored %s stands at %s and reads %s', (stored, position, label) => {
    expect(uploadLimitPosition(stored)).toBe(position);
    expect(uploadLimitLabel(position)).toBe(label);
  });

  it('spans 1 to 125 and no limit; each position stores what it reads', () => {
    expect(UPLOAD_SLIDER).toEqual({ min: 1, max: 126 });
    for (let position = UPLOAD_SLIDER.min; position <= UPLOAD_SLIDER.max; position++) {
      const stored = uploadLimitValue(position);
      expect(stored).toBe(position === 126 ? 0 : position);
      expect(uploadLimitPosition(stored)).toBe(position);
    }
  });
});

describe('the number fields', () => {
  const field = (key: string) => NUMBER_FIELDS.find((f) => f.key === key)!;
  // What a field holds (an empty one holds null) and what the page says of it.
  it.each<[string, unknown, string | null]>([
    ['windowWidth', 1920, null],
    ['windowWidth', 1, null],
    ['windowWidth', 16384, null],
    ['windowWidth', null, 'Enter a whole number from 1 to 16,384 as the window width.'],
    ['windowWidth', -5, 'The window width can be from 1 to 16,384 pixels.'],
    ['windowWidth', 99999999, 'The window width can be from 1 to 16,384 pixels.'],
    ['windowWidth', 16385, 'The window width can be from 1 to 16,384 pixels.'],
    ['windowWidth', 1280.5, 'The window width must be a whole number from 1 to 16,384.'],
    ['windowHeight', 0, 'The window height can be from 1 to 16,384 pixels.'],
    ['windowHeight', 720, null],
    ['windowHeight', '', 'Enter a whole number from 1 to 16,384 as the window height.'],
    ['bgResW', 4096, null],
    ['bgResW', 4294967296, 'The background width can be from 1 to 16,384 pixels.'],
    ['bgResH', Number.NaN, 'The background height must be a whole number from 1 to 16,384.'],
    ['menuResW', '1024', 'The menu width must be a whole number from 1 to 16,384.'],
    ['menuResH', 0.5, 'The menu height must be a whole number from 1 to 16,384.'],
    ['menuResH', 768, null],
  ])('%s holding %s', (key, value, problem) => {
    expect(numberFieldProblem(field(key), value)).toBe(problem);
  });

  it('are the six of the two resolution settings', () => {
    expect(NUMBER_FIELDS.map((f) => f.key)).toEqual(['windowWidth', 'windowHeight', 'bgResW', 'bgResH', 'menuResW', 'menuResH']);
  });
});

describe('value tables', () => {
  it.each<[string, { value: unknown; label: string }[], [unknown, string][]]>([
    ['textures', TEXTURES, [['Low', 'Normal'], ['Standard', 'High'], ['High', 'Very High']]],
    ['fonts', FONTS, [['Compressed', 'Normal'], ['Uncompressed', 'High'], ['HighQuality', 'Very High']]],
    ['mip mapping', MIP_MAPPING, [['Default', 'Default'], ['None', 'None'], ['Bilinear', 'Bilinear'], ['Trilinear', 'Trilinear'], ['Anisotropic', 'Anisotropic']]],
    ['environment animation', ENV_ANIMATION, [[0, 'Off'], [1, 'On'], [2, 'Smooth']]],
  ])('%s: position, stored value and label', (_n, table, rows) => {
    expect(table.map((c) => [c.value, c.label])).toEqual(rows);
    rows.forEach(([value], i) => expect(positionOf(table, value)).toBe(i));
  });

  it('a value a table lacks leaves the slider at its start', () => {
    expect(positionOf(TEXTURES, 'Ultra')).toBe(0);
  });

  it.each<[number, number, string]>([
    [50, 0, '0.0'],
    [75, 25, '0.5'],
    [0, -50, '-1.0'],
    [100, 50, '1.0'],
    // Just below neutral rounds to zero, which has no sign.
    [48, -2, '0.0'],
    [47, -3, '-0.1'],
  ])('gamma %i sits at %i and reads %s', (gamma, position, label) => {
    expect(gammaPosition(gamma)).toBe(position);
    expect(gammaLabel(position)).toBe(label);
    expect(gammaValue(position)).toBe(gamma);
  });

  it.each<[number, number, string, boolean]>([
    [1024, 768, '1024 x 768', false],
    [1280, 720, '1280 x 720', false],
    [3840, 2160, '3840 x 2160', false],
    [1280, 721, 'Custom', true],
    [720, 1280, 'Custom', true],
  ])('%i x %i is %s', (w, h, preset, custom) => {
    expect(currentPreset(w, h)).toBe(preset);
    const choices = presetChoices(w, h);
    expect(choices.length).toBe(custom ? 9 : 8);
    expect(choices.at(-1)).toBe(custom ? 'Custom' : '3840 x 2160');
  });

  it.each<[number, string, string]>([
    [0, '0 B', '0 B/s'],
    [1023, '1023 B', '1023 B/s'],
    [1024, '1.0 KB', '1.0 KB/s'],
    [1536, '1.5 KB', '1.5 KB/s'],
    [1048576, '1.0 MB', '1.0 MB/s'],
    [1610612736, '1.50 GB', '1.5 GB/s'],
  ])('P2P figures of %i', (n, size, rate) => {
    expect(formatBytes(n)).toBe(size);
    expect(formatRate(n)).toBe(rate);
  });

  it('the initial record has all 30 keys and the gamepad tool sits under the game', () => {
    expect(Object.keys(initialSettings())).toEqual(Object.keys(fakeSettings()));
    expect(gamepadToolPath('C:\\Games\\Corvantis')).toBe(
      'C:\\Games\\Corvantis\\Game\\SquareEnix\\FINAL FANTASY XI\\ToolsUS\\FFXiPadConfig.exe',
    );
  });
});

describe('settings page', () => {
  let host: FakeHost;
  let page: SettingsPage;
  beforeEach(() => {
    vi.useFakeTimers();
    host = freshHost();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => {
    page?.stop();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  async function open(settings: Record<string, unknown>) {
    host.reply('get_settings', fakeSettings(settings));
    page = new SettingsPage();
    page.start();
    await flush();
    return page;
  }

  it('loads with a null path, takes the answer whole and tells the store its folder', async () => {
    await open({ installPath: '/g', textures: 'Standard', fonts: 'HighQuality', mipMapping: 'Trilinear', gamma: 75 });
    expect(host.callsOf('get_settings')).toEqual([{ installPath: null }]);
    expect(installationStore.installPath).toBe('/g');
    expect([page.texturesPos, page.fontsPos, page.mipPos, page.gammaPos]).toEqual([1, 2, 3, 25]);
    expect(page.settings.windowWidth).toBe(1024);
  });

  it('looks for the gamepad tool once the folder stops changing, and drops an answer for an older folder', async () => {
    await open({ installPath: '' });
    host.on('check_file_exists', (a) => String(a.path).startsWith('/real\\'));
    for (const ch of '/real') page.edit('installPath', `${page.settings.installPath}${ch}`);
    expect(host.callsOf('check_file_exists')).toEqual([]);
    await vi.advanceTimersByTimeAsync(TOOL_CHECK_DELAY_MS);
    expect(host.callsOf('check_file_exists')).toEqual([{ path: gamepadToolPath('/real') }]);
    expect(page.gamepadToolFound).toBe(true);

    // A slow answer for a folder the player has typed over since counts for nothing.
    host.hold('check_file_exists');
    page.edit('installPath', '/real2');
    await vi.advanceTimersByTimeAsync(TOOL_CHECK_DELAY_MS);
    page.edit('installPath', '/real');
    expect(page.gamepadToolFound).toBe(false);
    await vi.advanceTimersByTimeAsync(TOOL_CHECK_DELAY_MS);
    host.release('check_file_exists', { value: true });
    await flush();
    expect(page.gamepadToolFound).toBe(false);
    host.release('check_file_exists', { value: true });
    await flush();
    expect(page.gamepadToolFound).toBe(true);

    page.edit('installPath', '');
    expect(page.gamepadToolFound).toBe(false);
  });

  it('a service that does not start puts the P2P switch back, on disk too', async () => {
    await open({ installPath: '/g', uploadLimit: 8 });
    host.fail('start_p2p', 'start_p2p is not available in this build yet');
    await page.setP2p(true);
    expect(host.callsOf('start_p2p')).toEqual([{ installPath: '/g', uploadLimit: 8 }]);
    expect(host.callsOf('save_settings').map((a) => (a.settings as { p2pEnabled: boolean }).p2pEnabled)).toEqual([true, false]);
    expect(page.settings.p2pEnabled).toBe(false);
    expect(page.toast).toEqual({ text: 'P2P toggle error: start_p2p is not available in this build yet', error: true });
  });

  it('a refused save keeps its own message and needs no second save', async () => {
    await open({ installPath: '' });
    host.fail('save_settings', 'No install path configured. Run the setup wizard first.');
    host.fail('start_p2p', 'Failed to register with coordinator: refused');
    await page.setP2p(true);
    expect(host.callsOf('save_settings').length).toBe(1);
    expect(page.settings.p2pEnabled).toBe(false);
    expect(page.toast?.text).toBe('P2P toggle error: Failed to register with coordinator: refused');
  });

  it('a started service shows its status at once; a stopped one too', async () => {
    await open({ installPath: '/g' });
    const active = { active: true, peer_id: 'abcdef0123', peer_count: 2, upload_speed_bps: 0, download_speed_bps: 0, total_uploaded: 0, total_downloaded_from_peers: 0 };
    host.reply('get_p2p_status', active);
    await page.setP2p(true);
    expect(page.p2p).toEqual(active);
    host.fail('get_p2p_status', 'Lock error: poisoned');
    await page.setP2p(false);
    expect(host.callsOf('stop_p2p')).toEqual([{}]);
    expect(page.p2p).toBeNull();
  });

  it('polls the status every 5 s while shown, and not after', async () => {
    await open({});
    const polls = () => host.callsOf('get_p2p_status').length;
    expect(polls()).toBe(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(polls()).toBe(3);
    page.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(polls()).toBe(3);
  });

  it('"View log file" opens the launcher\'s log folder, installed or not', async () => {
    await open({ installPath: '' });
    await page.openLogFolder();
    expect(host.callsOf('open_folder')).toEqual([{ path: '/home/player/.local/share/net.corvantis.launcher/logs' }]);
    page.openInstallFolder();
    await flush();
    expect(host.callsOf('open_folder').length).toBe(1);
  });

  it.each<[string, (h: FakeHost) => void, boolean, string, boolean, number]>([
    ['not installed', () => {}, false, 'Nothing to re-apply: the game is not installed', true, 0],
    ['up to date', () => {}, true, 'Game files are already up to date', false, 1],
    ['patched', (h) => h.reply('check_for_game_update', { update_available: true, files_to_update: 1, download_size: 5 }), true, 'Patch applied successfully', false, 1],
    ['check failed', (h) => h.fail('check_for_game_update', 'Manifest server returned 500'), true, 'Patch failed: Manifest server returned 500', true, 0],
    ['addon sync failed', (h) => h.fail('sync_addons', 'Addons manifest not available'), true, 'Patch failed: Addons manifest not available', true, 1],
  ])('re-apply last patch: %s', async (_n, setup, installed, text, error, syncs) => {
    await open({ installPath: '/g' });
    installationStore.isInstalled = installed;
    setup(host);
    await page.reapplyPatch();
    expect(page.toast).toEqual({ text, error });
    expect(host.callsOf('sync_addons').length).toBe(syncs);
  });

  it('sends nothing while a number field holds what the launcher cannot store, marks it and says why', async () => {
    await open({ installPath: '/g' });
    const saves = () => host.callsOf('save_settings').length;
    page.edit('windowWidth', null);
    expect(await page.save()).toBe(false);
    expect(saves()).toBe(0);
    expect(page.problems).toEqual({ windowWidth: 'Enter a whole number from 1 to 16,384 as the window width.' });
    expect(page.toast).toEqual({ text: 'Settings not saved. Enter a whole number from 1 to 16,384 as the window width.', error: true });

    // Another control's change waits with it, and a second bad field is marked too.
    page.edit('bgResH', 0);
    expect(await page.set('sound', false)).toBe(false);
    expect(saves()).toBe(0);
    expect(Object.keys(page.problems)).toEqual(['windowWidth', 'bgResH']);

    // A field put right loses its mark as it is typed; the save goes once both are.
    page.edit('windowWidth', 1280);
    expect(Object.keys(page.problems)).toEqual(['bgResH']);
    page.edit('bgResH', 2048);
    expect(page.problems).toEqual({});
    expect(await page.save()).toBe(true);
    expect(host.callsOf('save_settings').map((a) => a.settings)).toEqual([
      expect.objectContaining({ windowWidth: 1280, bgResH: 2048, sound: false }),
    ]);
  });

  it('saves "No limit" as 0 and reads 0 back as it', async () => {
    await open({ installPath: '/g', uploadLimit: 0 });
    expect(uploadLimitLabel(uploadLimitPosition(page.settings.uploadLimit))).toBe('No limit');
    page.edit('uploadLimit', uploadLimitValue(40));
    await page.save();
    page.edit('uploadLimit', uploadLimitValue(UPLOAD_SLIDER.max));
    await page.save();
    expect(host.callsOf('save_settings').map((a) => (a.settings as { uploadLimit: number }).uploadLimit)).toEqual([40, 0]);
  });

  it('the page toast lasts 4 s; a new one starts its own 4 s', async () => {
    await open({});
    page.showToast('one');
    await vi.advanceTimersByTimeAsync(3000);
    page.showToast('two', true);
    await vi.advanceTimersByTimeAsync(3000);
    expect(page.toast).toEqual({ text: 'two', error: true });
    await vi.advanceTimersByTimeAsync(1000);
    expect(page.toast).toBeNull();
    expect(toastStore.visible).toBe(false);
  });
});
