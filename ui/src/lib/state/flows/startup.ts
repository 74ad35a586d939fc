// Start-up and the periodic checks, with what they refresh besides the other
// flows: the server status and the news.
import { appVersion } from '../../shell/platform';
import { callCommand, loadGameSettings } from '../commands';
import {
  addonSyncStore,
  gameUpdateStore,
  installationStore,
  launcherUpdateStore,
  newsStore,
  patchNotesStore,
  serverStore,
  statusStore,
  type NewsRecord,
} from '../stores.svelte';
import { restoreLogin } from './account';
import { num, Timer } from './guard';
import { refreshInstallStatus } from './install';
import { refreshLauncherUpdate, runAddonSync, runGameUpdateCheck } from './update';

const periodicTimer = new Timer();

export async function refreshServerStatus(): Promise<void> {
  const wasOnline = serverStore.online;
  try {
    const s = await callCommand('get_server_status');
    serverStore.online = s?.online === true;
    serverStore.playerCount = num(s?.playerCount);
  } catch {
    serverStore.online = false;
    serverStore.playerCount = 0;
  }
  if (!wasOnline && serverStore.online) serviceBack();
}

/**
 * The service answers again after it did not: a game update that failed
 * meanwhile is checked again at once, rather than at the next minute's
 * check, so that its error goes as soon as a check succeeds.
 */
function serviceBack(): void {
  const gu = gameUpdateStore;
  if (!installationStore.isInstalled || gu.patchError === '' || gu.patching || gu.checking || addonSyncStore.syncing) return;
  runGameUpdateCheck().catch((e) => console.error('Game update check failed:', e));
}

// A refresh that fails keeps what is shown: the service being down for a
// minute does not make its news go away. A first load that fails leaves the
// list empty, so the page says there is none.
async function loadNewsInto(store: { items: NewsRecord[]; loading: boolean }, path: string): Promise<void> {
  store.loading = true;
  try {
    const items = await callCommand('api_get_public', { path });
    store.items = Array.isArray(items) ? (items as NewsRecord[]) : [];
  } catch {
    // The items stay.
  } finally {
    store.loading = false;
  }
}

export const loadNews = () => loadNewsInto(newsStore, '/news?type=news');
export const loadPatchNotes = () => loadNewsInto(patchNotesStore, '/news?type=patch_notes');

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
  if (periodicTimer.pending) return;
  periodicTimer.every(60_000, periodicTick);
}
