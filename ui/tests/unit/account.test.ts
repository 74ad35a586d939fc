import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../../src/lib/shell/fake';
import { flush, freshHost } from './harness';
import {
  AccountPage,
  CONTAINERS,
  COOLDOWN_MS,
  cooldownLeft,
  cooldownMinutes,
  detailsFrom,
  equipmentEntries,
  firstContainer,
  iconIds,
  inventoryView,
  pendingFrom,
  withoutErrorPrefix,
  type ItemEntry,
} from '../../src/routes/account/page.svelte';
import { itemName } from '../../src/routes/account/items/items';

const item = (itemId: number, name: string, extra: Record<string, unknown> = {}): ItemEntry => ({ itemId, name, ...extra });

describe('character data', () => {
  it('equipment: sixteen slots in order, the later of two wins, unknown slots are dropped', () => {
    const slots = equipmentEntries([
      item(1, 'a', { slot: 'Body' }),
      item(2, 'b', { slot: 'Body' }),
      item(3, 'c', { slot: 'Aura' }),
      item(4, 'd', { slot: 'Feet' }),
    ]);
    expect(slots.map((s) => s.slot)).toEqual([
      'Main', 'Sub', 'Rng', 'Ammo', 'Head', 'Neck', 'Ear1', 'Ear2', 'Body', 'Hands', 'Ring1', 'Ring2', 'Back', 'Waist', 'Legs', 'Feet',
    ]);
    expect(slots.map((s) => s.itemId)).toEqual([0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 4]);
    expect(slots[0]).toEqual({ itemId: 0, name: '', slot: 'Main' });
  });

  it('gil leaves the inventory; absent lists are empty; icons are asked for once each, gil first', () => {
    const d = detailsFrom(
      { rank: 10, nation: 'Bastok', gil: 5, jobs: [{ name: 'WAR', level: 75 }] },
      [item(7, 'Sword', { slot: 'Main' })],
      [item(65535, 'Gil', { quantity: 5, location: 'Inventory' }), item(8, 'Potion', { quantity: 2, location: 'Safe' })],
      { active: [item(8, 'Potion', { price: 1 })], history: [item(9, 'Boots', { price: 2, sold: false })] },
      { receive: Array.from({ length: 10 }, (_, i) => item(100 + i, `g${i}`)), send: [item(0, '')] },
    );
    expect(d.inventory.map((e) => e.itemId)).toEqual([8]);
    expect(d.bazaar).toEqual([]);
    expect(d.crafts).toEqual([]);
    expect(iconIds(d)).toEqual([65535, 7, ...Array.from({ length: 10 }, (_, i) => 100 + i), 8, 9]);
  });

  it('inventory: the search is case-blind and untrimmed; counts follow it, dimming does not', () => {
    const inv = [
      item(1, 'Chocobo Bedding', { location: 'Inventory' }),
      item(4096, 'Fire Crystal', { location: 'Inventory' }),
      item(4097, 'Ice Crystal', { location: 'Safe2' }),
      item(5, 'Lost', { location: 'Mog Case' }),
    ];
    const nameOf = (e: ItemEntry) => itemName(e.itemId, e.name);
    const all = inventoryView(inv, 'Inventory', '', nameOf);
    expect(all.rows.map((e) => e.itemId)).toEqual([1, 4096]);
    expect([all.counts.Inventory, all.counts.Safe2, all.counts.Safe]).toEqual([2, 1, 0]);
    expect([...all.held]).toEqual(['Inventory', 'Safe2']);
    const crystal = inventoryView(inv, 'Inventory', 'CRYSTAL', nameOf);
    expect(crystal.rows.map((e) => e.itemId)).toEqual([4096]);
    expect([crystal.counts.Inventory, crystal.counts.Safe2]).toEqual([1, 1]);
    expect(inventoryView(inv, 'Inventory', 'crystal ', nameOf).rows.map((e) => e.itemId)).toEqual([]);
    expect(inventoryView(inv, null, '', nameOf).rows).toEqual([]);
    // The table's name counts, not the one the service sent.
    expect(inventoryView(inv, 'Inventory', 'chocobo', nameOf).rows.map((e) => e.itemId)).toEqual([1]);
    expect(CONTAINERS.map((c) => c.label).slice(-3)).toEqual(['Wardrobe 6', 'Wardrobe 7', 'Wardrobe 8']);
  });

  it.each<[ItemEntry[], string]>([
    [[item(1, 'a', { location: 'Wardrobe3' }), item(2, 'b', { location: 'Safe' })], 'Safe'],
    [[item(1, 'a', { location: 'Nowhere' })], 'Inventory'],
  ])('the first container holding an item: %#', (inv, want) => {
    expect(firstContainer(inv)).toBe(want);
  });

  it.each<[number | undefined, number, number, number]>([
    [undefined, 1000, 0, 0],
    [1000, 1000, COOLDOWN_MS, 5],
    [1000, 1000 + COOLDOWN_MS - 60_000, 60_000, 1],
    [1000, 1000 + COOLDOWN_MS - 60_001, 60_001, 2],
    [1000, 1000 + COOLDOWN_MS, 0, 0],
  ])('cooldown from %s at %i', (last, now, left, minutes) => {
    expect(cooldownLeft(last, now)).toBe(left);
    expect(cooldownMinutes(left)).toBe(minutes);
  });

  it.each<[string | null, number | null]>([
    ['1002', 1002],
    ['0', 0],
    ['abc', NaN],
    ['', null],
    [null, null],
  ])('address charId %j', (param, want) => {
    expect(pendingFrom(param)).toEqual(want);
  });

  it('an add error loses only a leading "Error: "', () => {
    expect(withoutErrorPrefix('Error: Name taken')).toBe('Name taken');
    expect(withoutErrorPrefix('API 409 on /x: Error: y')).toBe('API 409 on /x: Error: y');
  });
});

describe('account page', () => {
  let host: FakeHost;
  const routes: Record<string, unknown> = {};
  const held = new Map<string, ((v: unknown) => void)[]>();

  beforeEach(() => {
    host = freshHost();
    for (const k of Object.keys(routes)) delete routes[k];
    held.clear();
    Object.assign(routes, {
      '/characters': [
        { charId: 1, name: 'A', mainJob: 'WAR', mainJobLevel: 75 },
        { charId: 2, name: 'B', mainJob: 'WHM', mainJobLevel: 60 },
      ],
    });
    for (const id of [1, 2]) {
      Object.assign(routes, {
        [`/characters/${id}/summary`]: { rank: id, nation: 'N', gil: 10 * id, jobs: [], crafts: [] },
        [`/characters/${id}/equipment`]: [],
        [`/characters/${id}/inventory`]: [item(id, `item${id}`, { location: 'Safe', quantity: 1 })],
        [`/characters/${id}/auctions`]: { active: [], history: [] },
        [`/characters/${id}/delivery-box`]: { receive: [], send: [] },
        [`/characters/${id}/social`]: { friends: [{ charId: 9, name: `friend of ${id}` }] },
      });
    }
    host.on('api_get', (a) => {
      const path = String(a.path);
      const waiting = held.get(path);
      if (waiting) return new Promise((resolve) => waiting.push(resolve));
      if (!Object.hasOwn(routes, path)) throw `API 404 on ${path}: {"detail":"Not found"}`;
      return routes[path];
    });
  });
  afterEach(() => vi.useRealTimers());

  const hold = (path: string) => held.set(path, []);
  const answer = (path: string, value: unknown) => held.get(path)!.shift()!(value);

  async function opened(charParam: string | null = null) {
    const page = new AccountPage();
    page.setPending(charParam);
    await page.loadList();
    await flush();
    return page;
  }

  it.each<[string | null, number | null]>([
    [null, 1],
    ['2', 2],
    ['0', 1],
    ['abc', 1],
    ['77', null],
  ])('opens with charId %j selecting %j', async (param, want) => {
    const page = await opened(param);
    expect(page.selectedId).toBe(want);
  });

  it('a slow answer for the character left behind is dropped, whichever arrives last', async () => {
    hold('/characters/1/summary');
    const page = new AccountPage();
    await page.loadList();
    await flush();
    expect(page.selectedId).toBe(1);
    expect(page.detailLoading).toBe(true);
    await page.select(2);
    expect(page.details?.rank).toBe(2);
    expect(page.detailLoading).toBe(false);
    answer('/characters/1/summary', routes['/characters/1/summary']);
    await flush();
    expect(page.details?.rank).toBe(2);
    expect(page.friends.map((f) => f.name)).toEqual(['friend of 2']);
    expect(page.detailLoading).toBe(false);
  });

  // The same character loaded twice: only its newer load may show, whichever answers last.
  it('a slow answer of an older load of the same character is dropped', async () => {
    hold('/characters/1/summary');
    const page = new AccountPage();
    await page.loadList();
    await flush();
    await page.select(2);
    const again = page.select(1);
    await flush();
    expect(held.get('/characters/1/summary')).toHaveLength(2);
    answer('/characters/1/summary', { ...routes['/characters/1/summary'] as object, rank: 'stale' });
    await flush();
    expect(page.details?.rank).not.toBe('stale');
    expect(page.detailLoading).toBe(true);
    answer('/characters/1/summary', routes['/characters/1/summary']);
    await again;
    await flush();
    expect(page.details?.rank).toBe(1);
    expect(page.detailLoading).toBe(false);
  });

  it('a failed list shows no claim that the account has no characters', async () => {
    delete routes['/characters'];
    const page = await opened();
    expect(page.listFailed).toBe(true);
    routes['/characters'] = [];
    await page.loadList();
    expect(page.listFailed).toBe(false);
  });

  it('a failed detail request hides the details and says why; a failed delivery box only empties it', async () => {
    delete routes['/characters/1/delivery-box'];
    const page = await opened();
    expect(page.details?.receive).toEqual([]);
    expect(page.banner).toBeNull();
    page.chooseContainer();
    expect(page.container).toBe('Safe');

    delete routes['/characters/2/auctions'];
    await page.select(2);
    expect(page.banner).toBe('Failed to load character data: API 404 on /characters/2/auctions: {"detail":"Not found"}');
    expect(page.details).toBeNull();
    expect(page.container).toBeNull();
    expect(page.detailLoading).toBe(false);
    // The gil icon still came, on its own.
    expect(host.callsOf('get_item_icons_batch').at(-1)).toEqual({ itemIds: [65535] });
  });

  it('a failed list shows its banner and no characters', async () => {
    delete routes['/characters'];
    const page = await opened();
    expect(page.banner).toBe('Failed to load characters: API 404 on /characters: {"detail":"Not found"}');
    expect(page.characters).toEqual([]);
    expect(page.listLoading).toBe(false);
  });

  it('refreshes at most once in five minutes; another character loads whatever its cooldown', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_000_000);
    const page = await opened();
    const loads = () => host.callsOf('api_get').filter((a) => a.path === '/characters/1/summary').length;
    expect(loads()).toBe(1);
    await page.refresh();
    expect(loads()).toBe(1);
    vi.setSystemTime(1_060_000);
    await page.select(2);
    await page.select(1);
    expect(loads()).toBe(2);
    vi.setSystemTime(1_060_000 + COOLDOWN_MS - 1);
    page.now = Date.now();
    expect(page.cooldownLeft()).toBe(1);
    await page.refresh();
    expect(loads()).toBe(2);
    vi.setSystemTime(1_060_000 + COOLDOWN_MS);
    page.now = Date.now();
    expect(page.cooldownLeft()).toBe(0);
    await page.refresh();
    expect(loads()).toBe(3);
    // The slot background came once.
    expect(host.callsOf('get_slot_bg')).toEqual([{ slotType: 'main' }]);
  });

  it('friends: trimmed names, errors without "Error: ", reloads only for the selected character', async () => {
    const page = await opened();
    page.friendInput = '   ';
    await page.add('friends');
    expect(host.callsOf('api_post')).toEqual([]);

    host.fail('api_post', 'Error: No such character');
    page.friendInput = '  Lyra ';
    await page.add('friends');
    expect(host.callsOf('api_post')).toEqual([{ path: '/characters/1/friends', body: { name: 'Lyra' } }]);
    expect(page.friendError).toBe('No such character');
    expect(page.friendInput).toBe('  Lyra ');

    host.reply('api_post', null);
    routes['/characters/1/social'] = { friends: [{ charId: 10, name: 'Lyra' }], blacklist: [{ charId: 11, name: 'Pest' }] };
    await page.add('friends');
    expect(page.friendError).toBeNull();
    expect(page.friendInput).toBe('');
    expect(page.friends.map((f) => f.name)).toEqual(['Lyra']);
    expect(page.blacklist.map((f) => f.name)).toEqual(['Pest']);

    await page.remove('blacklist', 11);
    expect(host.callsOf('api_delete')).toEqual([{ path: '/characters/1/blacklist/11' }]);

    // A removal the service could not make says so, in that panel; the entry stays listed.
    host.fail('api_delete', 'Network error on /characters/1/friends/10: cannot reach the Corvantis service; check your internet connection');
    await page.remove('friends', 10);
    expect(page.friendError).toBe('Could not remove Lyra: Network error on /characters/1/friends/10: cannot reach the Corvantis service; check your internet connection');
    expect(page.friends.map((f) => f.name)).toEqual(['Lyra']);
    host.fail('api_delete', 'Error: Not on the list');
    await page.remove('blacklist', 11);
    expect(page.blockError).toBe('Could not unblock Pest: Not on the list');
    // The next attempt starts without the old text.
    host.reply('api_delete', null);
    await page.remove('friends', 10);
    expect(page.friendError).toBeNull();

    hold('/characters/1/social');
    page.blockInput = 'Troll';
    const blocking = page.add('blacklist');
    await flush();
    await page.select(2);
    answer('/characters/1/social', { friends: [], blacklist: [{ charId: 1, name: 'Troll' }] });
    await blocking;
    expect(page.blacklist).toEqual([]);
  });
});
