// Where the Extensions page's lists come from: the installation's copy of the
// curated catalogue with the player's choices (through the launcher), or,
// without one, the service's catalogue itself with its default choices.
import { API_BASE } from '../../lib/config';
import { callCommand, scanExtensions } from '../../lib/state/commands';

export interface ExtensionRow {
  name: string;
  version?: string;
  description?: string;
  enabled: boolean;
  [key: string]: unknown;
}

export interface ExtensionLists {
  addons: ExtensionRow[];
  plugins: ExtensionRow[];
}

const none = (): ExtensionLists => ({ addons: [], plugins: [] });

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** A catalogue record as a row: the catalogue's default choice, nothing installed yet. */
function catalogueRow(r: Record<string, unknown>): ExtensionRow {
  return {
    name: String(r.name ?? ''),
    version: typeof r.version === 'string' ? r.version : undefined,
    description: typeof r.description === 'string' ? r.description : undefined,
    enabled: r.defaultEnabled === true,
    installed: false,
    path: '',
    addonType: r.addonType,
  };
}

/** The catalogue's records split by kind; kinds other than exactly "addon" and "plugin" are left out. */
export function catalogueLists(body: unknown): ExtensionLists {
  if (!Array.isArray(body)) return none();
  const records = body.filter(isRecord);
  return {
    addons: records.filter((r) => r.addonType === 'addon').map(catalogueRow),
    plugins: records.filter((r) => r.addonType === 'plugin').map(catalogueRow),
  };
}

/** The service's catalogue, asked for by the page itself; any failure gives two empty lists. */
export async function fetchCatalogue(fetchFn: typeof fetch = fetch): Promise<ExtensionLists> {
  try {
    const response = await fetchFn(`${API_BASE}/extensions/curated`);
    if (!response.ok) return none();
    return catalogueLists(await response.json());
  } catch {
    return none();
  }
}

const rowsOf = (v: unknown): ExtensionRow[] => (Array.isArray(v) ? v.filter(isRecord) as ExtensionRow[] : []);

/**
 * One load of the page: with an installation, bring its addon files up to
 * date and list its copy of the catalogue; without one, or when that copy is
 * missing (two empty lists), the service's catalogue.
 */
export async function loadExtensions(installPath: string, fetchFn: typeof fetch = fetch): Promise<ExtensionLists> {
  if (installPath !== '') {
    await callCommand('sync_addons', { installPath }).catch(() => {});
    try {
      const list = await scanExtensions(installPath, 'ashita');
      const lists = { addons: rowsOf(list?.addons), plugins: rowsOf(list?.plugins) };
      if (lists.addons.length > 0 || lists.plugins.length > 0) return lists;
    } catch {
      // The service's catalogue stands in.
    }
  }
  return fetchCatalogue(fetchFn);
}
