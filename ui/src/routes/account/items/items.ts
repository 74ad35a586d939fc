// The item tables, carried with the Account page only. Every lookup is by the
// item id's decimal text; an id a table lacks is no error.
import names from './item_names.json';
import descriptions from './item_descriptions.json';
import records from './item_records.json';
import { descriptionLines, type ItemRecordFields } from './item_text';

export interface ItemRecord extends ItemRecordFields {
  id: number;
  en: string;
  ja: string;
  enl: string;
  jal: string;
  category: string;
}

export const ItemNameTable = names as Record<string, string>;
export const ItemDescriptionTable = descriptions as Record<string, { id: number; en: string }>;
export const ItemRecordTable = records as unknown as Record<string, ItemRecord>;

const key = (id: unknown) => String(id);

/** The table's name, else the one the service sent with the item. */
export function itemName(id: unknown, fallback: unknown): string {
  const k = key(id);
  if (Object.hasOwn(ItemNameTable, k)) return ItemNameTable[k];
  return typeof fallback === 'string' ? fallback : fallback == null ? '' : String(fallback);
}

export function itemDescriptionLines(id: unknown): string[] {
  const k = key(id);
  return Object.hasOwn(ItemDescriptionTable, k) ? descriptionLines(ItemDescriptionTable[k].en) : [];
}

export function itemRecord(id: unknown): ItemRecord | null {
  const k = key(id);
  return Object.hasOwn(ItemRecordTable, k) ? ItemRecordTable[k] : null;
}
