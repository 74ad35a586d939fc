// The interface's flows: login, launcher update, install, addon sync, game
// update and patch, launch, verify, start-up and the periodic checks.
import { Channel, type Unlisten } from '../shell/shell';
import { appVersion, pickFolder } from '../shell/platform';
import { callCommand, fetchCharacters, launchAndExit, listen, loadGameSettings } from './commands';
import { baseName, errorText, formatEta, formatGiB, formatMiB, formatSpeed, plural } from './format';
import {
  accountStore,
  addonSyncStore,
  charactersStore,
  type CharacterEntry,
  gameUpdateStore,
  installationStore,
  installProgressStore,
  launcherUpdateStore,
  newsStore,
  patchNotesStore,
  serverStore,
  statusStore,
  themeStore,
  toastStore,
  verifyStore,
} from './stores.svelte';
import { canPlay } from './views';

type Payload = Record<string, unknown>;

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

// ---------------------------------------------------------------- module handles

let toastTimer: ReturnType<typeof setTimeout> | null = null;
let installListeners: Unlisten[] = [];
let periodicTimer: ReturnType<typeof setInterval> | null = null;
let verifyGeneration = 0;
// Moves on at every login and logout: a reply that was asked for under an
// earlier account must not fill the list of the one signed in now.
let accountGeneration = 0;
let charactersGeneration = -1;
// An install (from its first step to its end) or a verification is under way:
// the interface never starts a second one while it runs, whatever the events say.
let installFlowActive = false;
let verifyFlowActive = false;
let startInstallCalls = 0;

/** Forgets every handle, as a fresh window would (tests). */
export function resetFlows(): void {
  if (toastTimer) clearTimeout(toastTimer);
  if (periodicTimer) clearInterval(periodicTimer);
  toastTimer = null;
  periodicTimer = null;
  installListeners = [];
  verifyGeneration = 0;
  accountGeneration = 0;
  charactersGeneration = -1;
  installFlowActive = false;
  verifyFlowActive = false;
  startInstallCalls = 0;
}

// ---------------------------------------------------------------- small operations

export function toggleTheme(): void {
  themeStore.theme = themeStore.theme === 'dark' ? 'light' : 'dark';
}

export function showToast(message: string, isError = false, durationMs = 6000): void {
  if (toastTimer) clearTimeout(toastTimer);
  toastStore.message = message;
  toastStore.error = isError;
  toastStore.visible = true;
  toastTimer = setTimeout(() => {
    toastStore.visible = false;
    toastTimer = null;
  }, durationMs);
}

export async function refreshServerStatus(): Promise<void> {
  try {
    const s = await callCommand<Payload>('get_server_status');
    serverStore.online = s?.online === true;
    serverStore.playerCount = num(s?.playerCount);
  } catch {
    serverStore.online = false;
    serverStore.playerCount = 0;
  }
}

async function loadNewsInto(store: { items: Payload[]; loading: boolean }, path: string): Promise<void> {
  store.loading = true;
  try {
    const items = await callCommand<unknown>('api_get_public', { path });
    store.items = Array.isArray(items) ? (items as Payload[]) : [];
  } catch {
    store.items = [];
  } finally {
    store.loading = false;
  }
}

export const loadNews = () => loadNewsInto(newsStore, '/news?type=news');
export const loadPatchNotes = () => loadNewsInto(patchNotesStore, '/news?type=patch_notes');

// ---------------------------------------------------------------- account

function fillAccount(result: Payload): void {
  accountGeneration++;
  accountStore.isLoggedIn = true;
  accountStore.gameUsername = str(result.game_username);
  accountStore.email = str(result.email);
  void loadCharacters();
}

/**
 * Null on success, else the text to show under the login form. Unticked
 * "Remember me" asks the launcher to keep the session for this run only.
 */
export async function performLogin(email: string, password: string, rememberMe = true): Promise<string | null> {
  try {
    const result = await callCommand<Payload>('login', { email, password, rememberMe });
    if (result?.success === true) {
      fillAccount(result);
      return null;
    }
    return result?.error == null ? 'Login failed.' : String(result.error);
  } catch (e) {
    return errorText(e);
  }
}

export async function restoreLogin(): Promise<void> {
  try {
    const result = await callCommand<Payload>('auto_login');
    if (result?.success === true) fillAccount(result);
  } catch {
    // Stay logged out without a word.
  }
}

export async function performLogout(): Promise<void> {
  try {
    await callCommand('logout');
  } catch {
    // The session is forgotten here whatever the service said.
  }
  accountGeneration++;
  accountStore.isLoggedIn = false;
  accountStore.gameUsername = '';
  accountStore.email = '';
  charactersStore.characters = [];
  charactersStore.loading = false;
}

export async function loadCharacters(): Promise<void> {
  const generation = accountGeneration;
  // A load of an earlier account does not hold back the current one's.
  if (charactersStore.loading && charactersGeneration === generation) return;
  charactersGeneration = generation;
  charactersStore.loading = true;
  let list: CharacterEntry[] = [];
  try {
    const reply = await fetchCharacters();
    list = Array.isArray(reply) ? reply : [];
  } catch {
    // The list stays empty.
  }
  if (generation !== accountGeneration) return;
  charactersStore.characters = list;
  charactersStore.loading = false;
}

// ---------------------------------------------------------------- launcher update

export async function refreshLauncherUpdate(): Promise<void> {
  try {
    const info = await callCommand<Payload>('check_launcher_update');
    if (info?.update_available === true) {
      launcherUpdateStore.updateAvailable = true;
      launcherUpdateStore.version = str(info.version);
    }
  } catch (e) {
    console.error('Launcher update check error:', e);
  }
}

export function onLauncherUpdateEvent(message: unknown): void {
  const m = (message ?? {}) as { event?: string; data?: Payload };
  const lu = launcherUpdateStore;
  switch (m.event) {
    case 'Started':
      lu.totalBytes = num(m.data?.content_length);
      break;
    case 'Progress':
      lu.downloadedBytes += num(m.data?.chunk_length);
      if (lu.totalBytes > 0) lu.progress = Math.min(100, Math.round((lu.downloadedBytes / lu.totalBytes) * 100));
      break;
    case 'Finished':
      lu.progress = 100;
      lu.restarting = true;
      break;
  }
}

export async function applyLauncherUpdate(): Promise<void> {
  const lu = launcherUpdateStore;
  if (lu.downloading) return;
  lu.downloading = true;
  lu.downloadedBytes = 0;
  lu.progress = 0;
  const channel = new Channel(onLauncherUpdateEvent);
  try {
    await callCommand('install_launcher_update', { onEvent: channel });
  } catch (e) {
    console.error('Launcher update install error:', e);
    lu.downloading = false;
    channel.close();
  }
}

// ---------------------------------------------------------------- install

export async function refreshInstallStatus(): Promise<void> {
  try {
    const s = await callCommand<Payload>('get_install_status');
    const path = str(s?.install_path);
    if (s?.installed === true && path !== '' && s?.files_verified === true) {
      installationStore.isInstalled = true;
      installationStore.installPath = path;
    }
  } catch (e) {
    console.error('Install detection error:', e);
    installationStore.isInstalled = false;
  }
}

function onInstallProgress(p: Payload): void {
  const done = num(p.completed_chunks);
  const total = num(p.total_chunks);
  const percent = total > 0 ? Math.round((done / total) * 100) : 0;
  const complete = total > 0 && done >= total;
  const ip = installProgressStore;
  // While our run is under way only its real end may clear `installing`;
  // otherwise the Install button would come back in the middle of a run.
  ip.installing = done < total || (installFlowActive && !complete);
  ip.progress = percent;
  ip.speed = formatSpeed(num(p.speed_bps));
  ip.eta = formatEta(num(p.eta_seconds));
  ip.currentFile = str(p.current_file);
  ip.peerPercent = num(p.peer_percent);
  statusStore.status = ip.installing ? 'updating' : 'ready';
  statusStore.progress = percent;
  if (complete) {
    ip.installing = false;
    installationStore.isInstalled = true;
    ip.error = null;
  }
}

function onInstallError(p: Payload): void {
  installProgressStore.error = `Download failed: ${str(p.message)}`;
  // The command is still running; its own end decides when Retry appears.
  installProgressStore.installing = installFlowActive;
  statusStore.status = 'offline';
}

async function detachInstallListeners(): Promise<void> {
  const ends = installListeners;
  installListeners = [];
  await Promise.all(ends.map((end) => end()));
}

export async function attachInstallListeners(): Promise<void> {
  await detachInstallListeners();
  const progress = await listen('download-progress', (e) => onInstallProgress((e.payload ?? {}) as Payload));
  installListeners.push(progress);
  const error = await listen('download-error', (e) => onInstallError((e.payload ?? {}) as Payload));
  installListeners.push(error);
}

async function startInstall(installPath: string): Promise<void> {
  startInstallCalls++;
  try {
    await callCommand('start_install', { installPath });
  } finally {
    startInstallCalls--;
  }
}

export function isInstallRunning(): boolean {
  return installFlowActive || startInstallCalls > 0;
}

export async function runInstall(): Promise<void> {
  if (isInstallRunning()) return;
  installFlowActive = true;
  const ip = installProgressStore;
  const stop = () => {
    ip.installing = false;
    statusStore.status = 'ready';
  };
  ip.error = null;
  ip.installing = true;
  statusStore.status = 'updating';
  try {
    try {
      await attachInstallListeners();
    } catch (e) {
      ip.error = errorText(e);
      stop();
      return;
    }

    let picked: unknown;
    try {
      picked = await pickFolder('Choose Corvantis install location');
    } catch (e) {
      ip.error = `Failed to open folder picker: ${errorText(e)}`;
      stop();
      return;
    }
    const folder = Array.isArray(picked) ? picked[0] : picked;
    if (typeof folder !== 'string' || folder === '') {
      stop();
      return;
    }

    try {
      const space = await callCommand<Payload>('get_disk_space', { path: folder });
      const available = num(space?.available_bytes);
      const required = num(space?.required_bytes);
      if (available < required) {
        ip.error = `Insufficient disk space. Available: ${formatGiB(available)} GB, Required: ${formatGiB(required)} GB.`;
        stop();
        return;
      }
    } catch {
      // Not knowing the free space is no reason to refuse the install.
    }

    try {
      await startInstall(folder);
      installationStore.installPath = folder;
      installationStore.isInstalled = true;
      ip.error = null;
      stop();
    } catch (e) {
      ip.error = errorText(e);
      stop();
    }
  } finally {
    installFlowActive = false;
    // A finished install must not keep listening: a later verify or patch
    // would otherwise drive the install progress and the close guard.
    await detachInstallListeners();
  }
}

// ---------------------------------------------------------------- addons

export async function runAddonSync(): Promise<void> {
  addonSyncStore.syncing = true;
  try {
    const installPath = installationStore.installPath;
    await callCommand('refresh_curated_addons', { installPath });
    const result = await callCommand<Payload>('sync_addons', { installPath });
    const n = num(result?.downloaded);
    const m = num(result?.failed);
    if (n > 0) showToast(`Addons updated: ${n} file${plural(n)} downloaded`, false, 5000);
    if (m > 0) showToast(`Addon sync: ${m} file${plural(m)} failed to download`, true, 8000);
  } catch (e) {
    console.error('Addon sync error:', e);
    showToast(`Addon sync failed: ${errorText(e)}`, true, 8000);
  } finally {
    addonSyncStore.syncing = false;
  }
}

// ---------------------------------------------------------------- game update

/**
 * The download-event listeners of one patch or verify run: `end` detaches them
 * all at once, and `ended` lets a late event that was already on its way be
 * ignored.
 */
function runListeners() {
  const ends: Unlisten[] = [];
  const run = {
    ended: false,
    add(unlisten: Unlisten) {
      ends.push(unlisten);
    },
    async end() {
      run.ended = true;
      await Promise.all(ends.splice(0).map((f) => f()));
    },
  };
  return run;
}

export async function runGamePatch(): Promise<void> {
  await detachInstallListeners();
  const gu = gameUpdateStore;
  const run = runListeners();
  try {
    run.add(
      await listen('download-progress', (e) => {
        if (run.ended) return;
        const p = (e.payload ?? {}) as Payload;
        const total = num(p.total_bytes);
        gu.progress = total > 0 ? Math.min(99, Math.round((num(p.bytes_downloaded) / total) * 100)) : 0;
        gu.speed = formatSpeed(num(p.speed_bps));
        gu.eta = formatEta(num(p.eta_seconds));
        gu.currentFile = str(p.current_file);
      }),
    );
    run.add(
      await listen('download-error', (e) => {
        if (run.ended) return;
        const p = (e.payload ?? {}) as Payload;
        const msg = str(p.message);
        console.error('Game patch download error:', msg);
        if (msg.includes('os error 32') || msg.includes('being used by another process')) {
          const name = baseName(str(p.file)) || 'a file';
          gu.patchError = `${name} is in use — close the game and restart the launcher to update.`;
          showToast(`Update failed: ${name} is in use. Close the game first, then restart the launcher.`, true, 10000);
        } else {
          gu.patchError = msg;
          showToast(`Update failed: ${msg}`, true, 8000);
        }
        void run.end();
      }),
    );
    await startInstall(installationStore.installPath);
    gu.progress = 100;
    // A finished run fetched every chunk not recorded as complete, the ones a
    // failed repair left among them.
    verifyStore.failed = false;
  } finally {
    await run.end();
  }
}

/**
 * What a game-update check did: nothing (no installation, or a download
 * already under way), found the files current, or patched them.
 */
export type GameUpdateOutcome = 'not-installed' | 'busy' | 'up-to-date' | 'patched';

/** Rejects when the check or the patch failed, after telling the user. */
export async function runGameUpdateCheck(): Promise<GameUpdateOutcome> {
  const gu = gameUpdateStore;
  if (!installationStore.isInstalled) return 'not-installed';
  if (gu.patching || isInstallRunning()) return 'busy';
  gu.checking = true;
  gu.patchError = '';
  try {
    let info: Payload;
    try {
      info = (await callCommand<Payload>('check_for_game_update')) ?? {};
    } catch (e) {
      const t = errorText(e);
      console.error('Game manifest check error:', t);
      showToast(`Game update check failed: ${t}`, true, 8000);
      throw e;
    }
    const size = num(info.download_size);
    if (info.update_available === true && size > 0) {
      const n = num(info.files_to_update);
      showToast(`Game update: ${n} file${plural(n)} (${formatMiB(size)} MB)`, false, 5000);
      gu.progress = 0;
      gu.patching = true;
      try {
        await runGamePatch();
        showToast('Game files updated successfully', false, 5000);
        return 'patched';
      } catch (e) {
        const t = errorText(e);
        console.error('Game patch error:', t);
        gu.patchError = t;
        showToast(`Game update failed: ${t}`, true, 10000);
        throw e;
      } finally {
        gu.patching = false;
      }
    }
    gu.patching = false;
    gu.progress = 0;
    return 'up-to-date';
  } finally {
    gu.checking = false;
  }
}

// ---------------------------------------------------------------- launch

/** Steps of the Play button after its guards: null on success, else the error text. */
export async function performLaunch(): Promise<string | null> {
  try {
    const creds = await callCommand<Payload>('get_game_credentials');
    await launchAndExit(
      installationStore.installPath,
      installationStore.selectedLoader,
      str(creds?.username),
      str(creds?.password),
    );
    return null;
  } catch (e) {
    console.error('Launch failed:', e);
    return errorText(e);
  }
}

export { canPlay };

// ---------------------------------------------------------------- verify

export function isVerifyRunning(): boolean {
  return verifyFlowActive;
}

export async function runVerify(): Promise<void> {
  // One verification at a time: an error event must not let a second start.
  if (verifyFlowActive) return;
  verifyFlowActive = true;
  const generation = ++verifyGeneration;
  const newest = () => generation === verifyGeneration;
  const v = verifyStore;
  v.verifying = true;
  v.progress = 0;
  v.result = null;
  v.speed = '';
  v.eta = '';
  v.currentFile = '';
  // The files whose chunks this run fetched again: each completed chunk's
  // event names its file.
  const repaired = new Set<string>();
  const run = runListeners();
  try {
    run.add(
      await listen('download-progress', (e) => {
        if (run.ended || !newest()) return;
        const p = (e.payload ?? {}) as Payload;
        const done = num(p.completed_chunks);
        const total = num(p.total_chunks);
        v.progress = total > 0 ? Math.round((done / total) * 100) : 0;
        v.speed = formatSpeed(num(p.speed_bps));
        v.eta = formatEta(num(p.eta_seconds));
        v.currentFile = str(p.current_file);
        if (done > 0 && str(p.current_file) !== '') repaired.add(str(p.current_file));
      }),
    );
    run.add(
      await listen('download-error', (e) => {
        if (run.ended || !newest()) return;
        v.result = `Error: ${str(((e.payload ?? {}) as Payload).message)}`;
        v.failed = true;
        void run.end();
      }),
    );
    await callCommand('verify_files');
    if (newest()) {
      const n = repaired.size;
      v.result = n === 0 ? 'Files verified — all OK' : `Files verified — ${n} file${plural(n)} repaired`;
      v.failed = false;
    }
  } catch (e) {
    if (newest()) {
      v.result = `Verification failed: ${errorText(e)}`;
      v.failed = true;
    }
  } finally {
    await run.end();
    verifyFlowActive = false;
    if (newest()) v.verifying = false;
  }
}

// ---------------------------------------------------------------- start-up and timers

export async function runStartup(): Promise<void> {
  try {
    statusStore.launcherVersion = String(await appVersion());
  } catch {
    statusStore.launcherVersion = '?.?.?';
  }

  const groupA = [refreshLauncherUpdate(), restoreLogin(), refreshServerStatus(), loadNews(), loadPatchNotes()];
  const chainB = (async () => {
    await refreshInstallStatus();
    if (!installationStore.isInstalled) return;
    await runAddonSync();
    try {
      await runGameUpdateCheck();
    } catch (e) {
      console.error('Startup game update check failed:', e);
    }
  })();
  await Promise.allSettled([...groupA, chainB]);

  const installPath = installationStore.installPath;
  if (installationStore.isInstalled && installPath !== '') {
    try {
      const settings = await loadGameSettings(installPath);
      if (settings?.p2pEnabled === true) {
        try {
          await callCommand('start_p2p', { installPath, uploadLimit: settings.uploadLimit });
          console.log('P2P auto-started successfully');
        } catch (e) {
          console.error('P2P auto-start failed:', e);
        }
      } else {
        console.log('P2P disabled in settings — not auto-starting');
      }
    } catch (e) {
      console.error('Could not load settings for P2P auto-start:', e);
    }
  }

  startPeriodicChecks();
}

export function periodicTick(): void {
  const lu = launcherUpdateStore;
  if (!lu.downloading && !lu.restarting) void refreshLauncherUpdate();
  void refreshServerStatus();
  void loadNews();
  void loadPatchNotes();
  const gu = gameUpdateStore;
  if (installationStore.isInstalled && !addonSyncStore.syncing && !gu.patching && !gu.checking) {
    (async () => {
      await runAddonSync();
      if (!gu.patching && !gu.checking) await runGameUpdateCheck();
    })().catch((e) => console.error('Periodic update check failed:', e));
  }
}

export function startPeriodicChecks(): void {
  if (periodicTimer) return;
  periodicTimer = setInterval(periodicTick, 60_000);
}
