import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../../src/lib/shell/fake';
import { flush, freshHost } from './harness';
import { catalogueLists, fetchCatalogue, loadExtensions } from '../../src/routes/extensions/extensions';
import { ExtensionsPage } from '../../src/routes/extensions/page.svelte';
import { installationStore } from '../../src/lib/state/stores.svelte';
import { API_BASE } from '../../src/lib/config';

const CATALOGUE = [
  { name: 'distance', addonType: 'addon', description: 'd', version: '1.2', defaultEnabled: true },
  { name: 'Timestamp', addonType: 'Addon', description: '', version: '1.0', defaultEnabled: true },
  { name: 'hardwaremouse', addonType: 'plugin', description: 'h', version: '4.0', defaultEnabled: false },
  { name: 'themes', addonType: 'theme', description: '', version: '1.0', defaultEnabled: true },
];

const answer = (status: number, body: unknown) =>
  vi.fn(async () => new Response(typeof body === 'string' ? body : JSON.stringify(body), { status }));

let host: FakeHost;
beforeEach(() => {
  host = freshHost();
});

describe('the service catalogue', () => {
  it('keeps exactly "addon" and "plugin" records, with their default choices', () => {
    expect(catalogueLists(CATALOGUE)).toEqual({
      addons: [{ name: 'distance', version: '1.2', description: 'd', enabled: true, installed: false, path: '', addonType: 'addon' }],
      plugins: [{ name: 'hardwaremouse', version: '4.0', description: 'h', enabled: false, installed: false, path: '', addonType: 'plugin' }],
    });
  });

  it.each<[string, typeof fetch]>([
    ['404', answer(404, CATALOGUE)],
    ['500', answer(500, CATALOGUE)],
    ['an object', answer(200, { addons: CATALOGUE })],
    ['no JSON', answer(200, '<html>')],
    ['no network', vi.fn(async () => { throw new TypeError('Failed to fetch'); })],
  ])('%s gives two empty lists', async (_n, fetchFn) => {
    expect(await fetchCatalogue(fetchFn)).toEqual({ addons: [], plugins: [] });
  });

  it('is asked for at the API base with no header of the launcher', async () => {
    const fetchFn = answer(200, CATALOGUE);
    await fetchCatalogue(fetchFn);
    expect(fetchFn).toHaveBeenCalledWith(`${API_BASE}/extensions/curated`);
  });
});

describe('a load of the page', () => {
  const scanned = {
    addons: [{ name: 'fps', addon_type: 'addon', description: '', enabled: true, installed: true }],
    plugins: [],
    loader: 'ashita',
  };

  it('without an installation calls no command and shows the catalogue', async () => {
    const fetchFn = answer(200, CATALOGUE);
    const lists = await loadExtensions('', fetchFn);
    expect(host.calls).toEqual([]);
    expect(lists.addons.map((e) => [e.name, e.enabled])).toEqual([['distance', true]]);
  });

  it('with an installation syncs, then takes the scan unchanged even with one list empty', async () => {
    host.reply('scan_extensions', scanned);
    const fetchFn = answer(200, CATALOGUE);
    const lists = await loadExtensions('/g', fetchFn);
    expect(host.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['sync_addons', { installPath: '/g' }],
      ['scan_extensions', { installPath: '/g', loader: 'ashita' }],
    ]);
    expect(lists).toEqual({ addons: scanned.addons, plugins: [] });
    expect(fetchFn).not.toHaveBeenCalled();
  });

  it.each<[string, (h: FakeHost) => void]>([
    ['two empty lists', () => {}],
    ['a failed scan', (h) => h.fail('scan_extensions', 'Failed to read addons dir')],
  ])('falls back to the catalogue after %s, and a failed sync does not stop the scan', async (_n, setup) => {
    host.fail('sync_addons', 'Addons manifest not available');
    setup(host);
    const lists = await loadExtensions('/g', answer(200, CATALOGUE));
    expect(host.callsOf('scan_extensions').length).toBe(1);
    expect(lists.plugins.map((e) => e.name)).toEqual(['hardwaremouse']);
  });
});

describe('the page', () => {
  let page: ExtensionsPage;
  beforeEach(() => {
    installationStore.isInstalled = true;
    installationStore.installPath = '/games/Corvantis';
    page = new ExtensionsPage(answer(404, []));
  });

  const scan = (name: string) => ({ addons: [{ name, enabled: true }], plugins: [], loader: 'ashita' });

  // Two loads (the page opened, then the installation found): only the newer
  // one fills the lists and ends "Loading...", whichever ends last.
  it.each<[string, string[]]>([
    ['the older ends last', ['/new', '/old']],
    ['the older ends first', ['/old', '/new']],
  ])('shows only the newest load: %s', async (_n, order) => {
    const waiting = new Map<string, (v: unknown) => void>();
    host.on('scan_extensions', (a) => new Promise((resolve) => waiting.set(String(a.installPath), resolve)));
    const loads = [page.load('/old'), page.load('/new')];
    await flush();
    expect([...waiting.keys()].sort()).toEqual(['/new', '/old']);
    const answered = new Set<string>();
    for (const path of order) {
      waiting.get(path)!(scan(path.slice(1)));
      answered.add(path);
      await flush();
      // Until the newest has answered the page is loading, and shows nothing of the older.
      expect(page.loading).toBe(!answered.has('/new'));
      expect(page.addons.map((a) => a.name)).toEqual(answered.has('/new') ? ['new'] : []);
    }
    await Promise.all(loads);
    expect(page.addons.map((a) => a.name)).toEqual(['new']);
    expect(page.loading).toBe(false);
  });

  it('switches do not move before the game is installed', async () => {
    installationStore.isInstalled = false;
    installationStore.installPath = '';
    await page.load('');
    const entry = { name: 'distance', enabled: true };
    expect(page.canToggle).toBe(false);
    page.toggle(entry);
    await flush();
    expect(entry.enabled).toBe(true);
    expect(host.callsOf('toggle_addon')).toEqual([]);
  });

  it('a switch of an installation is saved, and goes back when saving fails', async () => {
    const entry = { name: 'distance', enabled: false };
    page.toggle(entry);
    await flush();
    expect(entry.enabled).toBe(true);
    expect(host.callsOf('toggle_addon')).toEqual([{ installPath: '/games/Corvantis', addonName: 'distance', enabled: true }]);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    host.fail('toggle_addon', 'Failed to write config.json: disk full');
    page.toggle(entry);
    expect(entry.enabled).toBe(false);
    await flush();
    expect(entry.enabled).toBe(true);
  });
});
