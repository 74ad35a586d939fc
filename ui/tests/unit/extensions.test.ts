import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../../src/lib/shell/fake';
import { freshHost } from './harness';
import { catalogueLists, fetchCatalogue, loadExtensions } from '../../src/routes/extensions/extensions';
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
