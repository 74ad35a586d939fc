// Application-level state shared by the layout, the pages and the flows.
// Every store starts from these values when the window loads; nothing here
// survives a restart.
import type { CharacterEntry } from './commands';

export type NewsRecord = Record<string, unknown>;

const initial = {
  theme: () => ({ theme: 'dark' as 'dark' | 'light' }),
  // `notice`: why the player was signed out without asking (the session expired), shown by the login form.
  account: () => ({ isLoggedIn: false, gameUsername: '', email: '', notice: '' }),
  server: () => ({ online: false, playerCount: 0 }),
  news: () => ({ items: [] as NewsRecord[], loading: false }),
  patchNotes: () => ({ items: [] as NewsRecord[], loading: false }),
  status: () => ({ status: 'ready' as 'ready' | 'updating' | 'offline', progress: 0, launcherVersion: '' }),
  installation: () => ({ selectedLoader: 'ashita', installPath: '', isInstalled: false }),
  installProgress: () => ({
    installing: false,
    progress: 0,
    speed: '',
    eta: '',
    currentFile: '',
    error: null as string | null,
    peerPercent: 0,
    // No byte arrived for a while: the run shows no speed and no time left.
    stalled: false,
  }),
  launcherUpdate: () => ({
    updateAvailable: false,
    version: '',
    downloading: false,
    progress: 0,
    downloadedBytes: 0,
    totalBytes: 0,
    restarting: false,
    deferred: false,
  }),
  addonSync: () => ({ syncing: false }),
  gameUpdate: () => ({
    checking: false,
    patching: false,
    progress: 0,
    speed: '',
    eta: '',
    currentFile: '',
    patchError: '',
    stalled: false,
  }),
  toast: () => ({ message: '', error: false, visible: false }),
  verify: () => ({
    verifying: false,
    progress: 0,
    result: null as string | null,
    // The status bar's view of the run, as the install's.
    speed: '',
    eta: '',
    currentFile: '',
    stalled: false,
    // What the run is doing: hashing the files on disk, then fetching the damaged chunks again.
    phase: '' as '' | 'checking' | 'repairing',
    // A run could not repair the files: they are known to be damaged until an install, patch or verify succeeds.
    failed: false,
  }),
  // `error`: the last load failed, so an empty list says nothing about the account.
  characters: () => ({ characters: [] as CharacterEntry[], loading: false, error: null as string | null }),
};

export const themeStore = $state(initial.theme());
export const accountStore = $state(initial.account());
export const serverStore = $state(initial.server());
export const newsStore = $state(initial.news());
export const patchNotesStore = $state(initial.patchNotes());
export const statusStore = $state(initial.status());
export const installationStore = $state(initial.installation());
export const installProgressStore = $state(initial.installProgress());
export const launcherUpdateStore = $state(initial.launcherUpdate());
export const addonSyncStore = $state(initial.addonSync());
export const gameUpdateStore = $state(initial.gameUpdate());
export const toastStore = $state(initial.toast());
export const verifyStore = $state(initial.verify());
export const charactersStore = $state(initial.characters());

const stores: Record<keyof typeof initial, object> = {
  theme: themeStore,
  account: accountStore,
  server: serverStore,
  news: newsStore,
  patchNotes: patchNotesStore,
  status: statusStore,
  installation: installationStore,
  installProgress: installProgressStore,
  launcherUpdate: launcherUpdateStore,
  addonSync: addonSyncStore,
  gameUpdate: gameUpdateStore,
  toast: toastStore,
  verify: verifyStore,
  characters: charactersStore,
};

/** Puts every store back to its initial values (the tests' fresh window). */
export function resetStores(): void {
  for (const key of Object.keys(initial) as (keyof typeof initial)[]) {
    Object.assign(stores[key], initial[key]());
  }
}
