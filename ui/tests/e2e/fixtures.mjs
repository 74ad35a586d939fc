// Sample answers of the launcher for the page tests on the in-page host: a
// signed-in account with two characters whose data fills every container,
// tab and empty text, and an installation with its settings and extensions.

export const NEWS = [
  {
    id: 'spring update/1',
    type: 'announcement',
    title: 'Spring festival',
    body: '# The festival\n**Eggs** are *hidden* in every `city`. See [the guide](https://corvantis.net/guide).',
    createdAt: '2026-03-05T12:00:00',
    thumbnailUrl: 'https://cdn.corvantis.example/thumbs/spring.png',
  },
  { id: 2, type: 'maintenance', title: 'Weekly maintenance', body: 'Servers go down for one hour.', createdAt: 'soon' },
  { id: 3, type: 'guild_war', title: 'Guild war', body: '- one\n1. two\n> three', createdAt: '2026-01-09T08:00:00' },
  { id: 4, type: 'patch_notes', title: 'Hotfix', body: 'Fixed snake_case_name handling.', createdAt: '2026-02-01T10:00:00' },
  { id: 5, title: 'No type', body: 'x'.repeat(130), createdAt: '2026-02-02T10:00:00', thumbnailUrl: '' },
];

export const PATCH_NOTES = [
  { id: 301, type: 'event', title: 'Patch 1.0.45', body: '## Changes\n- Peer downloads', createdAt: '2026-03-04T12:00:00' },
];

const item = (itemId, name, extra = {}) => ({ itemId, name, ...extra });

export const CHARACTERS = [
  { charId: 1001, name: 'Aldric', mainJob: 'WAR', mainJobLevel: 75, subJob: 'NIN', subJobLevel: 37, race: 'Hume' },
  { charId: 1002, name: 'Mireille', mainJob: 'WHM', mainJobLevel: 60, subJob: 'NON', subJobLevel: 0, race: 'Elvaan' },
];

const CONTAINER_KEYS = ['Inventory', 'Safe', 'Safe2', 'Storage', 'Locker', 'Satchel', 'Sack', 'Case', 'Wardrobe',
  'Wardrobe2', 'Wardrobe3', 'Wardrobe4', 'Wardrobe5', 'Wardrobe6', 'Wardrobe7', 'Wardrobe8'];

/** Every answer of the account routes, by the path api_get is called with. */
export const ACCOUNT_ROUTES = {
  '/characters': CHARACTERS,
  '/characters/1001/summary': {
    rank: 10,
    nation: "San d'Oria",
    gil: 1234567,
    jobs: [
      { name: 'WAR', level: 75 }, { name: 'MNK', level: 74 }, { name: 'WHM', level: 0 }, { name: 'BLM', level: 99 },
      { name: 'RDM', level: 30 }, { name: 'THF', level: 1 },
    ],
    crafts: [{ name: 'Fishing', level: 0 }, { name: 'Smithing', level: 42 }],
  },
  '/characters/1001/equipment': [
    item(16385, 'Cesti (service name)', { slot: 'Main' }),
    item(12289, 'Lauan Shield', { slot: 'Sub' }),
    item(12448, 'Bronze Cap', { slot: 'Head' }),
    item(12576, 'Old Harness', { slot: 'Body' }),
    item(12577, 'Bronze Harness', { slot: 'Body' }),
    item(13465, 'Brass Ring', { slot: 'Ring1' }),
    item(99, 'Aura', { slot: 'Aura' }),
  ],
  '/characters/1001/inventory': [
    item(65535, 'Gil', { quantity: 1234567, location: 'Inventory' }),
    item(1, 'Bedding', { quantity: 1, location: 'Inventory' }),
    item(4096, 'Fire Crystal', { quantity: 12, location: 'Inventory' }),
    item(4112, 'Potion', { quantity: 3, location: 'Inventory' }),
    item(134, 'Emeralda', { quantity: 1, location: 'Safe' }),
    item(5000, 'Lost Item', { quantity: 1, location: 'Mog Case' }),
    ...CONTAINER_KEYS.slice(2).map((location, i) => item(13000 + i, `Stored ${location}`, { quantity: 1, location })),
  ],
  '/characters/1001/auctions': {
    active: [item(4096, 'Fire Crystal', { price: 1500 })],
    history: [
      item(4112, 'Potion', { price: 800, date: '2026-03-05', sold: true }),
      item(13014, 'Leaping Boots', { price: 90000, date: '2026-03-01', sold: false }),
    ],
    bazaar: [item(2, 'Simple Bed', { price: 25000 })],
  },
  '/characters/1001/delivery-box': {
    receive: Array.from({ length: 9 }, (_, i) => item(4112 + i, `Gift ${i + 1}`, { quantity: i + 1 })),
    send: [],
  },
  '/characters/1001/social': {
    friends: [
      { charId: 2001, name: 'Lyra', mainJob: 'WHM', mainJobLevel: 75, isOnline: true },
      { charId: 2002, name: 'Tobin', mainJob: 'THF', mainJobLevel: 42, isOnline: false },
    ],
    blacklist: [{ charId: 3001, name: 'Griefer' }],
  },
  '/characters/1002/summary': { rank: 6, nation: 'Windurst', gil: 48210, jobs: [{ name: 'WHM', level: 60 }], crafts: [] },
  '/characters/1002/equipment': [item(17088, 'Ash Staff', { slot: 'Main' })],
  '/characters/1002/inventory': [item(4509, 'Distilled Water', { quantity: 1, location: 'Satchel' })],
  '/characters/1002/auctions': { active: [], history: [] },
  '/characters/1002/delivery-box': { receive: [], send: [] },
  '/characters/1002/social': { friends: [] },
};

/** Logged in at start, answering the account routes from `data.routes` (missing ones fail). */
export function accountHost(h, data) {
  h.reply('auto_login', { success: true, username: 'ayla', game_username: 'Ayla', email: 'ayla@corvantis.test', error: null });
  h.on('api_get', (args) => {
    if (Object.hasOwn(data.routes, args.path)) return data.routes[args.path];
    throw `API 404 on ${args.path}: {"detail":"Not found"}`;
  });
  // Icons as small coloured squares, one hue per item.
  h.on('get_item_icons_batch', (args) =>
    Object.fromEntries(
      args.itemIds.map((id) => {
        const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32"><rect x="6" y="6" width="20" height="20" rx="4" fill="hsl(${(id * 47) % 360} 70% 55%)"/></svg>`;
        return [String(id), `data:image/svg+xml;base64,${btoa(svg)}`];
      }),
    ),
  );
  h.reply('get_slot_bg', `data:image/svg+xml;base64,${btoa('<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32"><rect width="32" height="32" fill="#555"/><rect x="4" y="4" width="24" height="24" fill="#838483"/></svg>')}`);
}

export const INSTALL_PATH = '/games/Corvantis';

/** An installed game whose settings hold a value of every kind. */
export function installedHost(h, data) {
  h.reply('get_install_status', { installed: true, install_path: data.installPath, files_verified: true });
  h.reply('get_settings', data.settings);
}

export const CATALOGUE = [
  { name: 'distance', addonType: 'addon', description: 'Shows the distance to your target.', version: '1.2', defaultEnabled: true },
  { name: 'fps', addonType: 'addon', description: '', version: '2.0', defaultEnabled: false },
  { name: 'Timestamp', addonType: 'Addon', description: 'Wrong kind', version: '1.0', defaultEnabled: true },
  { name: 'hardwaremouse', addonType: 'plugin', description: 'Hardware mouse for the game.', version: '4.0', defaultEnabled: true },
  { name: 'themes', addonType: 'theme', description: 'Not an addon', version: '1.0', defaultEnabled: true },
];
