// The Extensions page's state apart from its markup: its two lists, the
// newest load that fills them, and the switches.
import { toggleAddon } from '../../lib/state/commands';
import { installationStore } from '../../lib/state/stores.svelte';
import { loadExtensions, type ExtensionRow } from './extensions';

/** Why the switches do not move before the game is installed: a choice made then would be kept nowhere. */
export const NOT_INSTALLED_TITLE = 'Install the game to turn extensions on or off';

export class ExtensionsPage {
  addons = $state<ExtensionRow[]>([]);
  plugins = $state<ExtensionRow[]>([]);
  loading = $state(true);

  private loadSeq = 0;

  constructor(private readonly fetchFn: typeof fetch = (...a) => fetch(...a)) {}

  /** A choice is saved into the installation; without one there is nowhere to keep it. */
  get canToggle(): boolean {
    return installationStore.isInstalled && installationStore.installPath !== '';
  }

  /**
   * Only the newest load fills the lists and ends "Loading...": an older one
   * that ends later (an addon sync of the path before) is dropped.
   */
  async load(installPath: string): Promise<void> {
    const seq = ++this.loadSeq;
    this.loading = true;
    const lists = await loadExtensions(installPath, this.fetchFn);
    if (seq !== this.loadSeq) return;
    this.addons = lists.addons;
    this.plugins = lists.plugins;
    this.loading = false;
  }

  toggle(entry: ExtensionRow): void {
    const installPath = installationStore.installPath;
    if (!this.canToggle) return;
    entry.enabled = !entry.enabled;
    toggleAddon(installPath, entry.name, entry.enabled).catch((e) => {
      entry.enabled = !entry.enabled;
      console.error('Failed to toggle addon:', e);
    });
  }
}
