// Types of the item-tables converter, for the interface's tests.
export class LuaSyntaxError extends Error {}
export interface LuaTable {
  list: unknown[];
  fields: Map<unknown, unknown>;
}
export function parseLua(text: string): unknown[];
export const RECORD_FIELDS: [string, 'int' | 'string'][];
export interface ItemTables {
  names: Record<string, string>;
  descriptions: Record<string, { id: number; en: string }>;
  records: Record<string, Record<string, unknown>>;
}
export function convertItemData(itemsLua: string, descriptionsLua: string, warn?: (text: string) => void): ItemTables;
export function convertItemFiles(itemsFile: string | URL, descriptionsFile: string | URL, warn?: (text: string) => void): Promise<ItemTables>;
export function tableText(table: Record<string, unknown>): string;
export const TABLE_FILES: { names: string; descriptions: string; records: string };
