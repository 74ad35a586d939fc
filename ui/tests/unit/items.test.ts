import { describe, expect, it } from 'vitest';
import itemsLua from '../../../tests/fixtures/items/items.lua?raw';
import descriptionsLua from '../../../tests/fixtures/items/item_descriptions.lua?raw';
import namesJson from '../../src/routes/account/items/item_names.json?raw';
import descriptionsJson from '../../src/routes/account/items/item_descriptions.json?raw';
import recordsJson from '../../src/routes/account/items/item_records.json?raw';
import { descriptionLines, jobListText, metaLine, placeTooltip } from '../../src/routes/account/items/item_text';
import { itemDescriptionLines, itemName, itemRecord } from '../../src/routes/account/items/items';
import { TABLE_FILES, convertItemData, parseLua, tableText } from '../../../tools/item-tables.mjs';

const committed: Record<string, string> = { names: namesJson, descriptions: descriptionsJson, records: recordsJson };

describe('job list text', () => {
  it.each<[number, string]>([
    [8388606, 'All Jobs'],
    [0, 'All Jobs'],
    [6, 'WAR MNK'],
    [2 ** 22, 'RUN'],
    [1, 'All Jobs'],
    [2 ** 23 + 1, 'All Jobs'],
    [527334, 'WAR MNK RDM THF PLD DRK BST RNG DNC'],
    [2 ** 1 + 2 ** 22 + 2 ** 23, 'WAR RUN'],
  ])('%i', (mask, want) => {
    expect(jobListText(mask)).toBe(want);
  });
});

describe('description lines', () => {
  it.each<[string, string[]]>([
    ['Furnishing:\nA crude bed.', ['Furnishing:', 'A crude bed.']],
    ['two\\nlines', ['two', 'lines']],
    ['  padded  \n   \n\nkept  inner  ', ['padded', 'kept  inner']],
    ['a \\backslash\\ b', ['a backslash b']],
    ['ends with \\', ['ends with']],
    ['≺Fire≻ +5', ['≺Fire≻ +5']],
    ['', []],
  ])('%j', (text, want) => {
    expect(descriptionLines(text)).toEqual(want);
  });
});

describe('meta line', () => {
  it.each<[Record<string, unknown> | null, string]>([
    [{ level: 75, jobs: 8388606 }, 'Lv.75 All Jobs'],
    [{ level: 1, jobs: 6 }, 'WAR MNK'],
    [{ level: 75, jobs: 0 }, 'Lv.75'],
    [{ level: 30 }, 'Lv.30'],
    [{ category: 'Gil' }, ''],
    [null, ''],
  ])('%j', (record, want) => {
    expect(metaLine(record)).toBe(want);
  });
});

describe('tooltip placement', () => {
  const win = { width: 960, height: 680 };
  const tip = { width: 200, height: 100 };
  it.each<[string, { x: number; y: number }, { left: number; top: number }]>([
    ['right of the pointer, centred on it', { x: 100, y: 300 }, { left: 114, top: 250 }],
    ['flips left near the right edge', { x: 800, y: 300 }, { left: 586, top: 250 }],
    ['exactly fitting stays right', { x: 738, y: 300 }, { left: 752, top: 250 }],
    ['held 4 px below the top', { x: 100, y: 20 }, { left: 114, top: 4 }],
    ['pushed up to end 4 px above the bottom', { x: 100, y: 660 }, { left: 114, top: 576 }],
  ])('%s', (_n, pointer, want) => {
    expect(placeTooltip(pointer, tip, win)).toEqual(want);
  });
});

describe('item tables', () => {
  // The tests' bundle holds the tables converted from the fixture (see vite.config.ts).
  it('look up by id, falling back to the service name', () => {
    expect(itemName(1, 'Bedding')).toBe('Chocobo Bedding');
    expect(itemName('65535', 'x')).toBe('Gil');
    expect(itemName(4096, 'Fire Crystal')).toBe('Fire Crystal');
    expect(itemDescriptionLines(2)).toEqual(['Furnishing:', 'A crude bed of simple construction.']);
    expect(itemDescriptionLines(4096)).toEqual([]);
    expect(itemRecord(16385)).toMatchObject({ level: 1, jobs: 527334, category: 'Weapon' });
    expect(metaLine(itemRecord(16385))).toBe('WAR MNK RDM THF PLD DRK BST RNG DNC');
    expect(metaLine(itemRecord(65535))).toBe('');
    expect(itemRecord(4096)).toBeNull();
    // Names of the prototype are no entries.
    expect(itemName('toString', 'service')).toBe('service');
  });

  it('are what the converter makes of the sample', () => {
    const tables = convertItemData(itemsLua, descriptionsLua);
    expect(Object.keys(tables.names)).toEqual(['1', '2', '3', '4', '5', '6', '7', '8', '134', '16385', '29430', '65535']);
    expect(tables.records['65535']).toEqual({ id: 65535, en: 'Gil', ja: 'ギル', enl: 'Gil', jal: 'ギル', category: 'Gil' });
    expect(tables.records['134'].enl).toBe('copy of "Emeralda"');
    expect(Object.keys(tables.records['16385'])).toEqual([
      'id', 'en', 'ja', 'enl', 'jal', 'category', 'flags', 'stack', 'targets', 'level', 'jobs', 'races', 'slots',
      'damage', 'delay', 'skill',
    ]);
    expect(tables.descriptions['1']).toEqual({
      id: 1,
      en: 'Furnishing:\nExtremely popular among San d\'Orian\nchildren, this hay is so soft that it is\nused in mattresses across the kingdom.',
    });
  });
});

// The committed tables may hold the sample or the whole data set: only their
// form is checked, never what they hold.
describe('committed item tables', () => {
  it.each(Object.entries(TABLE_FILES))('%s is written as the converter writes it', (key, file) => {
    const text = committed[key];
    const table = JSON.parse(text) as Record<string, unknown>;
    expect(text, file).toBe(tableText(table));
    for (const id of Object.keys(table)) expect(/^[1-9][0-9]{0,4}$/.test(id) && Number(id) <= 65535, id).toBe(true);
  });
});

describe('item converter', () => {
  it('reads the Lua forms data files use', () => {
    const [data, names] = parseLua(`-- comment
      --[[ long
      comment ]]
      return {
        [1] = {id=1, en="a\\"b\\\\c\\nd", ja='\\65\\x42\\u{3042}', n=-30, h=0x10, f=1.5e2, t=true, z=nil; [ [[k]] ]=[==[
long]==]},
      }, {"id", "en"}`) as { list: unknown[]; fields: Map<unknown, unknown> }[];
    const row = data.fields.get(1) as { fields: Map<unknown, unknown> };
    expect(Object.fromEntries(row.fields)).toEqual({ id: 1, en: 'a"b\\c\nd', ja: 'ABあ', n: -30, h: 16, f: 150, t: true, z: null, k: 'long' });
    expect(names.list).toEqual(['id', 'en']);
  });

  it.each<[string, string]>([
    ['unfinished string', 'return {[1] = {en="x}}'],
    ['text after the value', 'return {} x'],
    ['unknown escape', 'return {"\\q"}'],
  ])('refuses a file with %s', (_n, text) => {
    expect(() => parseLua(text)).toThrow();
  });

  it('leaves out what does not fit, with a warning each, and keeps the rest', () => {
    const warnings: string[] = [];
    const items = `return {
      [10] = {id=10,en="Good",ja="j",enl="good",jal="j",category="General",flags=0,stack=1,targets=0,type=10},
      [11] = {id=12,en="Wrong id",ja="j",enl="w",jal="j",category="General"},
      [70000] = {id=70000,en="Too big",ja="j",enl="t",jal="j",category="General"},
      [13] = {id=13,en="Half level",ja="j",enl="h",jal="j",category="Armor",level=1.5,jobs=2},
      [14] = {id=14,ja="j",enl="n",jal="j",category="General"},
      [15] = {id=15,en="",ja="j",enl="",jal="j",category="General"},
      ["x"] = {id=16},
    }`;
    const descriptions = `return { [10] = {id=10,en="Line one\\nLine two",ja="j"}, [20] = {id=20,ja="only ja"} }`;
    const tables = convertItemData(items, descriptions, (w) => warnings.push(w));
    expect(tables.names).toEqual({ 10: 'Good' });
    expect(tables.records).toEqual({ 10: { id: 10, en: 'Good', ja: 'j', enl: 'good', jal: 'j', category: 'General', flags: 0, stack: 1, targets: 0 } });
    expect(tables.descriptions).toEqual({ 10: { id: 10, en: 'Line one\nLine two' } });
    expect(warnings).toEqual([
      'items.lua: entry [11] left out: its id is 12',
      'items.lua: entry [70000] left out: the id is not a whole number from 1 to 65535',
      'items.lua: entry ["x"] left out: the id is not a whole number from 1 to 65535',
      'items.lua: item 13 left out: bad level',
      'items.lua: item 14 left out: bad en',
      'items.lua: item 15 left out: empty name',
      'item_descriptions.lua: item 20 left out: no English description',
    ]);
  });
});
