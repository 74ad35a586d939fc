// The Account page's state and requests, apart from its markup: the
// character list and selection, the detail load with its icon batch, the
// refresh cooldown, the inventory filter and the friends and blacklist.
import {
  addFriend,
  addToBlacklist,
  callCommand,
  fetchCharacterAuctions,
  fetchCharacterDeliveryBox,
  fetchCharacterEquipment,
  fetchCharacterInventory,
  fetchCharacterSocial,
  fetchCharacterSummary,
  fetchCharacters,
  removeFriend,
  removeFromBlacklist,
  type CharacterEntry,
} from '../../lib/state/commands';
import { errorText } from '../../lib/state/format';

export const GIL_ID = 65535;
export const COOLDOWN_MS = 300_000;
export const DELIVERY_CELLS = 8;

export const EQUIPMENT_SLOTS = [
  'Main', 'Sub', 'Rng', 'Ammo', 'Head', 'Neck', 'Ear1', 'Ear2',
  'Body', 'Hands', 'Ring1', 'Ring2', 'Back', 'Waist', 'Legs', 'Feet',
] as const;

export const CONTAINERS: { key: string; label: string }[] = [
  { key: 'Inventory', label: 'Inventory' },
  { key: 'Safe', label: 'Safe' },
  { key: 'Safe2', label: 'Safe 2' },
  { key: 'Storage', label: 'Storage' },
  { key: 'Locker', label: 'Locker' },
  { key: 'Satchel', label: 'Satchel' },
  { key: 'Sack', label: 'Sack' },
  { key: 'Case', label: 'Case' },
  { key: 'Wardrobe', label: 'Wardrobe' },
  ...[2, 3, 4, 5, 6, 7, 8].map((n) => ({ key: `Wardrobe${n}`, label: `Wardrobe ${n}` })),
];

export type AccountTab = 'character' | 'inventory' | 'auctions' | 'social';

/** Any item the page lists: equipment, delivery, inventory, auction and bazaar entries. */
export interface ItemEntry {
  itemId: number;
  name: string;
  [key: string]: unknown;
}

export interface NamedLevel {
  name: unknown;
  level: unknown;
}

export interface Details {
  rank: unknown;
  nation: unknown;
  gil: unknown;
  jobs: NamedLevel[];
  crafts: NamedLevel[];
  equipment: (ItemEntry & { slot: string })[];
  receive: ItemEntry[];
  send: ItemEntry[];
  inventory: ItemEntry[];
  active: ItemEntry[];
  bazaar: ItemEntry[];
  history: ItemEntry[];
}

export interface SocialEntry {
  charId: unknown;
  name: unknown;
  [key: string]: unknown;
}

type Json = Record<string, unknown>;

const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
const list = <T = Json>(v: unknown): T[] => (Array.isArray(v) ? (v.filter(isObject) as T[]) : []);
const idOf = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function items(v: unknown): ItemEntry[] {
  return list(v).map((e) => ({ ...e, itemId: idOf(e.itemId), name: typeof e.name === 'string' ? e.name : '' }));
}

/** The sixteen slots in display order; of two entries for one slot the later wins. */
export function equipmentEntries(equipped: unknown): (ItemEntry & { slot: string })[] {
  const bySlot = new Map<string, ItemEntry>();
  for (const e of items(equipped)) if (typeof e.slot === 'string') bySlot.set(e.slot, e);
  return EQUIPMENT_SLOTS.map((slot) => ({ ...(bySlot.get(slot) ?? { itemId: 0, name: '' }), slot }));
}

/** The details of one character from the six answers. */
export function detailsFrom(summary: unknown, equipment: unknown, inventory: unknown, auctions: unknown, box: unknown): Details {
  const s = isObject(summary) ? summary : {};
  const a = isObject(auctions) ? auctions : {};
  const b = isObject(box) ? box : {};
  return {
    rank: s.rank,
    nation: s.nation,
    gil: s.gil,
    jobs: list<NamedLevel>(s.jobs),
    crafts: list<NamedLevel>(s.crafts),
    equipment: equipmentEntries(equipment),
    receive: items(b.receive),
    send: items(b.send),
    inventory: items(inventory).filter((e) => e.itemId !== GIL_ID),
    active: items(a.active),
    bazaar: items(a.bazaar),
    history: items(a.history),
  };
}

/** Gil first, then every item id above 0 of the seven lists, each once. */
export function iconIds(d: Details): number[] {
  const ids = [GIL_ID];
  for (const group of [d.equipment, d.receive, d.send, d.inventory, d.active, d.history, d.bazaar]) {
    for (const e of group) if (e.itemId > 0) ids.push(e.itemId);
  }
  return [...new Set(ids)];
}

/** The first container, in display order, that holds an item; "Inventory" when none does. */
export function firstContainer(inventory: ItemEntry[]): string {
  const held = new Set(inventory.map((e) => e.location));
  return CONTAINERS.find((c) => held.has(c.key))?.key ?? 'Inventory';
}

export interface InventoryView {
  rows: ItemEntry[];
  /** Items per container that pass the search. */
  counts: Record<string, number>;
  /** Containers holding at least one item, whatever the search. */
  held: Set<string>;
}

/** The search is used as typed (not trimmed), without regard to case. */
export function inventoryView(
  inventory: ItemEntry[],
  container: string | null,
  search: string,
  nameOf: (e: ItemEntry) => string,
): InventoryView {
  const needle = search.toLowerCase();
  const passes = (e: ItemEntry) => needle === '' || nameOf(e).toLowerCase().includes(needle);
  const counts: Record<string, number> = Object.fromEntries(CONTAINERS.map((c) => [c.key, 0]));
  const held = new Set<string>();
  for (const e of inventory) {
    const at = String(e.location);
    if (!Object.hasOwn(counts, at)) continue;
    held.add(at);
    if (passes(e)) counts[at]++;
  }
  const rows = container === null ? [] : inventory.filter((e) => e.location === container && passes(e));
  return { rows, counts, held };
}

/** Milliseconds until a character may be refreshed again; 0 when it may be now. */
export function cooldownLeft(lastStart: number | undefined, now: number): number {
  if (lastStart === undefined) return 0;
  return Math.max(0, COOLDOWN_MS - (now - lastStart));
}

export const cooldownMinutes = (leftMs: number) => Math.ceil(leftMs / 60_000);

export const withoutErrorPrefix = (text: string) => (text.startsWith('Error: ') ? text.slice(7) : text);

/** The character asked for in the address: a present, non-empty charId as a number. */
export function pendingFrom(param: string | null): number | null {
  return param === null || param === '' ? null : Number(param);
}

const usable = (id: number | null): id is number => id !== null && Number.isFinite(id) && id !== 0;

export class AccountPage {
  characters = $state<CharacterEntry[]>([]);
  listLoading = $state(false);
  /** The list failed to load: an empty list then says nothing about the account. */
  listFailed = $state(false);
  selectedId = $state<number | null>(null);
  detailLoading = $state(false);
  tab = $state<AccountTab>('character');
  banner = $state<string | null>(null);
  slotBg = $state<string | null>(null);
  details = $state<Details | null>(null);
  friends = $state<SocialEntry[]>([]);
  blacklist = $state<SocialEntry[]>([]);
  icons = $state<Record<string, string>>({});
  gilIcon = $state<string | null>(null);
  container = $state<string | null>(null);
  search = $state('');
  friendInput = $state('');
  blockInput = $state('');
  friendError = $state<string | null>(null);
  blockError = $state<string | null>(null);
  lastLoad = $state<Record<string, number>>({});
  now = $state(Date.now());

  private pendingId: number | null = null;
  private loadSeq = 0;
  private listSeq = 0;

  /** The page opened while logged in. */
  async loadList(): Promise<void> {
    const seq = ++this.listSeq;
    this.banner = null;
    this.listLoading = true;
    this.listFailed = false;
    let found: CharacterEntry[];
    try {
      const reply = await fetchCharacters();
      found = Array.isArray(reply) ? reply.filter(isObject) : [];
    } catch (e) {
      if (seq !== this.listSeq) return;
      this.banner = `Failed to load characters: ${errorText(e)}`;
      this.listFailed = true;
      found = [];
    }
    if (seq !== this.listSeq) return;
    this.characters = found;
    this.listLoading = false;
    if (found.length > 0 && this.selectedId === null && !usable(this.pendingId)) {
      void this.select(idOf(found[0].charId));
    }
    this.applyPending();
  }

  /** The address named a character (on opening, and whenever it changes). */
  setPending(param: string | null): void {
    const id = pendingFrom(param);
    if (id === null) return;
    this.pendingId = id;
    this.applyPending();
  }

  private applyPending(): void {
    if (this.pendingId === null || this.characters.length === 0 || this.selectedId !== null) return;
    const id = this.pendingId;
    this.pendingId = null;
    if (this.characters.some((c) => c.charId === id)) void this.select(id);
  }

  get selected(): CharacterEntry | null {
    return this.characters.find((c) => c.charId === this.selectedId) ?? null;
  }

  async select(id: number): Promise<void> {
    if (this.selectedId === id) return;
    this.selectedId = id;
    this.tab = 'character';
    await this.loadDetail(id);
  }

  cooldownLeft(id: number | null = this.selectedId): number {
    return id === null ? 0 : cooldownLeft(this.lastLoad[String(id)], this.now);
  }

  async refresh(): Promise<void> {
    const id = this.selectedId;
    if (id === null || this.detailLoading || this.cooldownLeft(id) > 0) return;
    await this.loadDetail(id);
  }

  /** Only the newest load may show its answers; an older one's are dropped. */
  async loadDetail(id: number): Promise<void> {
    const seq = ++this.loadSeq;
    const current = () => seq === this.loadSeq && this.selectedId === id;
    this.detailLoading = true;
    this.banner = null;
    this.now = Date.now();
    this.lastLoad[String(id)] = this.now;

    if (this.slotBg === null) {
      try {
        const bg = await callCommand('get_slot_bg', { slotType: 'main' });
        if (typeof bg === 'string') this.slotBg = bg;
      } catch {
        // Asked again at the next load.
      }
    }

    try {
      const [summary, equipment, inventory, auctions, box, social] = await Promise.all([
        fetchCharacterSummary(id),
        fetchCharacterEquipment(id),
        fetchCharacterInventory(id),
        fetchCharacterAuctions(id),
        fetchCharacterDeliveryBox(id).catch(() => ({ receive: [], send: [] })),
        fetchCharacterSocial(id),
      ]);
      if (!current()) return;
      this.details = detailsFrom(summary, equipment, inventory, auctions, box);
      this.icons = {};
      this.setSocial(social);
    } catch (e) {
      if (!current()) return;
      this.banner = `Failed to load character data: ${errorText(e)}`;
      this.details = null;
      this.icons = {};
      this.friends = [];
      this.container = null;
    }

    await this.loadIcons(current);
    if (current()) this.detailLoading = false;
  }

  private async loadIcons(current: () => boolean): Promise<void> {
    const d = this.details;
    const ids = d ? iconIds(d) : [GIL_ID];
    let reply: unknown;
    try {
      reply = await callCommand('get_item_icons_batch', { itemIds: ids });
    } catch {
      return;
    }
    if (!current() || !isObject(reply)) return;
    const icons: Record<string, string> = {};
    for (const [k, v] of Object.entries(reply)) if (typeof v === 'string') icons[String(Number(k))] = v;
    this.icons = icons;
    if (Object.hasOwn(icons, String(GIL_ID))) this.gilIcon = icons[String(GIL_ID)];
  }

  iconOf(itemId: number): string | null {
    return itemId > 0 && Object.hasOwn(this.icons, String(itemId)) ? this.icons[String(itemId)] : null;
  }

  private setSocial(social: unknown): void {
    const s = isObject(social) ? social : {};
    this.friends = list<SocialEntry>(s.friends);
    this.blacklist = list<SocialEntry>(s.blacklist);
  }

  /** The inventory's first filled container is chosen once the inventory is known. */
  chooseContainer(): void {
    const inv = this.details?.inventory ?? [];
    if (inv.length > 0 && this.container === null) this.container = firstContainer(inv);
  }

  // ------------------------------------------------------------ friends and blacklist

  async reloadSocial(id: number): Promise<void> {
    try {
      const social = await fetchCharacterSocial(id);
      if (this.selectedId === id) this.setSocial(social);
    } catch {
      // The lists stay as they are.
    }
  }

  /** "Add" and "Block": post the trimmed name; on success clear the input and reload the lists. */
  async add(which: 'friends' | 'blacklist'): Promise<void> {
    const friends = which === 'friends';
    const id = this.selectedId;
    const name = (friends ? this.friendInput : this.blockInput).trim();
    if (id === null || name === '') return;
    const setError = (text: string | null) => (friends ? (this.friendError = text) : (this.blockError = text));
    setError(null);
    try {
      await (friends ? addFriend(id, name) : addToBlacklist(id, name));
    } catch (e) {
      setError(withoutErrorPrefix(errorText(e)));
      return;
    }
    if (friends) this.friendInput = '';
    else this.blockInput = '';
    await this.reloadSocial(id);
  }

  /**
   * "×" on a friend or a blocked player: delete it and reload the lists. A
   * removal that failed says so in that panel's error text, so that the
   * entry still listed is not taken for the service's answer.
   */
  async remove(which: 'friends' | 'blacklist', key: unknown): Promise<void> {
    const id = this.selectedId;
    if (id === null) return;
    const friends = which === 'friends';
    const setError = (text: string | null) => (friends ? (this.friendError = text) : (this.blockError = text));
    const entry = (friends ? this.friends : this.blacklist).find((e) => e.charId === key);
    const name = typeof entry?.name === 'string' && entry.name !== '' ? entry.name : friends ? 'the friend' : 'the player';
    setError(null);
    try {
      await (friends ? removeFriend(id, key) : removeFromBlacklist(id, key));
    } catch (e) {
      if (this.selectedId === id) setError(`Could not ${friends ? 'remove' : 'unblock'} ${name}: ${withoutErrorPrefix(errorText(e))}`);
      return;
    }
    await this.reloadSocial(id);
  }
}
