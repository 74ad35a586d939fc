#!/usr/bin/env node
// Converts the game's item data, as Lua resource files (items.lua and
// item_descriptions.lua: one `[id] = {...}` record per line), into the three
// item tables the Account page carries: names, descriptions and records, each
// a JSON object keyed by the item id's decimal text in ascending order.
//
//   node tools/item-tables.mjs --items items.lua --descriptions item_descriptions.lua \
//        [--out ui/src/routes/account/items]
//
// A record that does not fit (an id outside 1..65535, a record whose `id` is
// not its key, a field of the wrong type) is left out with a warning on
// standard error; the rest is written.
import { readFile, writeFile, mkdir } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// ------------------------------------------------------------------ Lua reader
// Enough of Lua's syntax for data files: comments, `return` with a list of
// expressions, table constructors, strings (quoted and long), numbers,
// booleans and nil. Tables come back as { list: [...], fields: Map }.

export class LuaSyntaxError extends Error {}

const ESCAPES = { n: '\n', t: '\t', r: '\r', a: '\x07', b: '\b', f: '\f', v: '\v', '\\': '\\', '"': '"', "'": "'", '\n': '\n' };

export function parseLua(text) {
  let i = 0;
  const fail = (what) => {
    const line = text.slice(0, i).split('\n').length;
    throw new LuaSyntaxError(`${what} at line ${line}`);
  };

  const longBracket = () => {
    // At "[": "[[" or "[=*[", else not a long bracket.
    const m = /^\[(=*)\[/.exec(text.slice(i, i + 64));
    if (!m) return null;
    const close = `]${m[1]}]`;
    const start = i + m[0].length;
    const end = text.indexOf(close, start);
    if (end < 0) fail('unfinished long bracket');
    i = end + close.length;
    let body = text.slice(start, end);
    if (body.startsWith('\r\n')) body = body.slice(2);
    else if (body.startsWith('\n')) body = body.slice(1);
    return body;
  };

  const skip = () => {
    for (;;) {
      while (i < text.length && /\s/.test(text[i])) i++;
      if (text.startsWith('--', i)) {
        i += 2;
        if (text[i] === '[' && longBracket() !== null) continue;
        while (i < text.length && text[i] !== '\n') i++;
        continue;
      }
      return;
    }
  };

  const quoted = () => {
    const q = text[i++];
    let out = '';
    for (;;) {
      if (i >= text.length) fail('unfinished string');
      const c = text[i++];
      if (c === q) return out;
      if (c === '\n') fail('line break in a string');
      if (c !== '\\') {
        out += c;
        continue;
      }
      const e = text[i++];
      if (e in ESCAPES) out += ESCAPES[e];
      else if (e === '\r') {
        if (text[i] === '\n') i++;
        out += '\n';
      } else if (/[0-9]/.test(e)) {
        const m = /^[0-9]{1,3}/.exec(text.slice(i - 1, i + 2));
        const code = Number(m[0]);
        if (code > 255) fail('decimal escape above 255');
        i += m[0].length - 1;
        out += String.fromCharCode(code);
      } else if (e === 'x') {
        const m = /^[0-9a-fA-F]{2}/.exec(text.slice(i, i + 2));
        if (!m) fail('bad \\x escape');
        i += 2;
        out += String.fromCharCode(parseInt(m[0], 16));
      } else if (e === 'u') {
        const m = /^\{([0-9a-fA-F]+)\}/.exec(text.slice(i, i + 12));
        if (!m) fail('bad \\u escape');
        i += m[0].length;
        out += String.fromCodePoint(parseInt(m[1], 16));
      } else if (e === 'z') {
        while (i < text.length && /\s/.test(text[i])) i++;
      } else fail(`unknown escape \\${e}`);
    }
  };

  const number = () => {
    const m = /^(0[xX][0-9a-fA-F]+|(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)/.exec(text.slice(i, i + 64));
    if (!m) fail('bad number');
    i += m[0].length;
    return Number(m[0]);
  };

  const name = () => {
    const m = /^[A-Za-z_][A-Za-z0-9_]*/.exec(text.slice(i, i + 256));
    if (!m) return null;
    i += m[0].length;
    return m[0];
  };

  const expect = (s) => {
    skip();
    if (!text.startsWith(s, i)) fail(`expected "${s}"`);
    i += s.length;
  };

  const value = () => {
    skip();
    const c = text[i];
    if (c === '{') return table();
    if (c === '"' || c === "'") return quoted();
    if (c === '[') {
      const s = longBracket();
      if (s === null) fail('unexpected "["');
      return s;
    }
    if (c === '-') {
      i++;
      skip();
      return -number();
    }
    if (/[0-9.]/.test(c ?? '')) return number();
    const start = i;
    const word = name();
    if (word === 'true') return true;
    if (word === 'false') return false;
    if (word === 'nil') return null;
    i = start;
    fail('expected a value');
  };

  const table = () => {
    expect('{');
    const out = { list: [], fields: new Map() };
    for (;;) {
      skip();
      if (text[i] === '}') {
        i++;
        return out;
      }
      if (text[i] === '[' && !/^\[=*\[/.test(text.slice(i, i + 64))) {
        i++;
        const key = value();
        expect(']');
        expect('=');
        out.fields.set(key, value());
      } else {
        const start = i;
        const key = name();
        skip();
        if (key !== null && text[i] === '=' && text[i + 1] !== '=') {
          i++;
          out.fields.set(key, value());
        } else {
          i = start;
          out.list.push(value());
        }
      }
      skip();
      if (text[i] === ',' || text[i] === ';') i++;
      else if (text[i] !== '}') fail('expected "," or "}"');
    }
  };

  skip();
  const values = [];
  if (text.startsWith('return', i) && !/[A-Za-z0-9_]/.test(text[i + 6] ?? '')) {
    i += 6;
    values.push(value());
    for (skip(); text[i] === ','; skip()) {
      i++;
      values.push(value());
    }
  } else {
    values.push(value());
  }
  skip();
  if (text[i] === ';') i++;
  skip();
  if (i < text.length) fail('unexpected text after the value');
  return values;
}

// ------------------------------------------------------------------ tables

/** The fields of an item record, in the order the tables keep them; nothing else is carried. */
export const RECORD_FIELDS = [
  ['id', 'int'], ['en', 'string'], ['ja', 'string'], ['enl', 'string'], ['jal', 'string'], ['category', 'string'],
  ['flags', 'int'], ['stack', 'int'], ['targets', 'int'], ['level', 'int'], ['jobs', 'int'], ['races', 'int'],
  ['slots', 'int'], ['damage', 'int'], ['delay', 'int'], ['skill', 'int'], ['item_level', 'int'],
  ['superior_level', 'int'], ['cast_time', 'int'], ['cast_delay', 'int'], ['recast_delay', 'int'],
  ['max_charges', 'int'], ['shield_size', 'int'], ['ammo_type', 'string'], ['range_type', 'string'],
];

const REQUIRED = ['id', 'en', 'ja', 'enl', 'jal', 'category'];

const fits = (v, kind) => (kind === 'int' ? Number.isSafeInteger(v) : typeof v === 'string');

/** The data table of a resource file: the first value it returns. */
function dataTable(text, file) {
  const [first] = parseLua(text);
  if (!first || typeof first !== 'object' || !(first.fields instanceof Map)) {
    throw new LuaSyntaxError(`${file}: does not return a table`);
  }
  return first;
}

/** [id, row] of every keyed entry with an id in 1..65535, ascending; the rest is reported. */
function rows(table, file, warn) {
  const out = [];
  if (table.list.length > 0) warn(`${file}: ${table.list.length} entries without an id left out`);
  for (const [key, row] of table.fields) {
    if (!Number.isInteger(key) || key < 1 || key > 65535) {
      warn(`${file}: entry [${JSON.stringify(key)}] left out: the id is not a whole number from 1 to 65535`);
      continue;
    }
    if (!row || typeof row !== 'object' || !(row.fields instanceof Map)) {
      warn(`${file}: entry [${key}] left out: not a record`);
      continue;
    }
    if (row.fields.get('id') !== key) {
      warn(`${file}: entry [${key}] left out: its id is ${JSON.stringify(row.fields.get('id'))}`);
      continue;
    }
    out.push([key, row.fields]);
  }
  return out.sort((a, b) => a[0] - b[0]);
}

/**
 * The three tables from the two resource files' texts. Returns plain objects
 * keyed by the id's decimal text, built in ascending id order.
 */
export function convertItemData(itemsLua, descriptionsLua, warn = () => {}) {
  const names = {};
  const records = {};
  for (const [id, fields] of rows(dataTable(itemsLua, 'items.lua'), 'items.lua', warn)) {
    const bad = REQUIRED.filter((f) => !fits(fields.get(f), f === 'id' ? 'int' : 'string'));
    const wrong = RECORD_FIELDS.filter(([f, kind]) => fields.has(f) && fields.get(f) !== null && !fits(fields.get(f), kind));
    if (bad.length > 0 || wrong.length > 0 || fields.get('en') === '') {
      const which = [...new Set([...bad, ...wrong.map(([f]) => f)])];
      warn(`items.lua: item ${id} left out: ${which.length ? `bad ${which.join(', ')}` : 'empty name'}`);
      continue;
    }
    const record = {};
    for (const [f] of RECORD_FIELDS) {
      const v = fields.get(f);
      if (v !== undefined && v !== null) record[f] = v;
    }
    names[id] = record.en;
    records[id] = record;
  }
  const descriptions = {};
  for (const [id, fields] of rows(dataTable(descriptionsLua, 'item_descriptions.lua'), 'item_descriptions.lua', warn)) {
    const en = fields.get('en');
    if (typeof en !== 'string' || en === '') {
      warn(`item_descriptions.lua: item ${id} left out: no English description`);
      continue;
    }
    descriptions[id] = { id, en };
  }
  return { names, descriptions, records };
}

/** One entry a line, so that a regenerated table reads as a diff of items. */
export function tableText(table) {
  const lines = Object.entries(table).map(([k, v]) => `${JSON.stringify(k)}:${JSON.stringify(v)}`);
  return lines.length === 0 ? '{}\n' : `{\n${lines.join(',\n')}\n}\n`;
}

export const TABLE_FILES = {
  names: 'item_names.json',
  descriptions: 'item_descriptions.json',
  records: 'item_records.json',
};

/** The tables made from the two files (paths or file URLs). */
export async function convertItemFiles(itemsFile, descriptionsFile, warn = () => {}) {
  return convertItemData(await readFile(itemsFile, 'utf8'), await readFile(descriptionsFile, 'utf8'), warn);
}

// ------------------------------------------------------------------ command line

async function main(argv) {
  const here = dirname(fileURLToPath(import.meta.url));
  const opts = { out: join(here, '..', 'ui', 'src', 'routes', 'account', 'items') };
  for (let k = 0; k < argv.length; k += 2) {
    const flag = argv[k];
    const v = argv[k + 1];
    if (v === undefined) throw new Error(`${flag} needs a value`);
    if (flag === '--items') opts.items = v;
    else if (flag === '--descriptions') opts.descriptions = v;
    else if (flag === '--out') opts.out = v;
    else throw new Error(`unknown option ${flag}`);
  }
  if (!opts.items || !opts.descriptions) {
    throw new Error('usage: item-tables.mjs --items items.lua --descriptions item_descriptions.lua [--out folder]');
  }
  let warnings = 0;
  const tables = await convertItemFiles(opts.items, opts.descriptions, (text) => {
    warnings++;
    console.error(`warning: ${text}`);
  });
  const out = resolve(opts.out);
  await mkdir(out, { recursive: true });
  for (const [key, file] of Object.entries(TABLE_FILES)) {
    await writeFile(join(out, file), tableText(tables[key]));
  }
  console.log(
    `${Object.keys(tables.names).length} names, ${Object.keys(tables.descriptions).length} descriptions, ` +
      `${Object.keys(tables.records).length} records written to ${out}` +
      (warnings ? ` (${warnings} entries left out)` : ''),
  );
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).catch((e) => {
    console.error(`item-tables: ${e.message}`);
    process.exit(1);
  });
}
