// Keeping things current: the launcher's own update, the addon files, and
// the game update's check and patch.
import { Channel } from '../../shell/shell';
import { callCommand, type GameUpdateInfo } from '../commands';
import { baseName, errorText, formatMiB, plural } from '../format';
import { addonSyncStore, gameUpdateStore, installationStore, launcherUpdateStore, verifyStore } from '../stores.svelte';
import { num, RunGuard, str, type Payload } from './guard';
import { isInstallRunning, patchRuns } from './install';
import { pacedProgress } from './progress';
import { isChecking, openingFigures, RateReader } from './rate';
import { showToast } from './page';

const launcherUpdates = new RunGuard();

// ---------------------------------------------------------------- launcher update

export async function refreshLauncherUpdate(): Promise<void> {
  try {
    const info = await callCommand('check_launcher_update');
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

/**
 * Once the package is in, the launcher ends: `downloading` then stays up
 * until it does. A failure, also one after the download finished (a package
 * whose signature does not hold), is shown, and the launcher's offer is gone
 * with it: the button waits for a check that finds the update again.
 */
export async function applyLauncherUpdate(): Promise<void> {
  await launcherUpdates.run(async () => {
    const lu = launcherUpdateStore;
    lu.downloading = true;
    lu.downloadedBytes = 0;
    lu.progress = 0;
    const channel = new Channel(onLauncherUpdateEvent);
    try {
      await callCommand('install_launcher_update', { onEvent: channel });
    } catch (e) {
      console.error('Launcher update install error:', e);
      channel.close();
      lu.downloading = false;
      lu.restarting = false;
      lu.updateAvailable = false;
      showToast(`Launcher update failed: ${errorText(e)}`, true, 10000);
      void refreshLauncherUpdate();
    }
  });
}

// ---------------------------------------------------------------- addons

export async function runAddonSync(): Promise<void> {
  addonSyncStore.syncing = true;
  try {
    const installPath = installationStore.installPath;
    await callCommand('refresh_curated_addons', { installPath });
    const result = await callCommand('sync_addons', { installPath });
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

/** The patch's download, with its own listeners. */
async function runGamePatch(): Promise<void> {
  const gu = gameUpdateStore;
  await patchRuns.run(async (run) => {
    const rates = new RateReader();
    Object.assign(gu, openingFigures());
    // The share of this run's planned chunks, as an install and a repair
    // count theirs: the totals in bytes are the whole release's, of which a
    // patch fetches a few. 100 only once every chunk is in.
    const progress = pacedProgress((p) => {
      const total = num(p.total_chunks);
      const done = num(p.completed_chunks);
      gu.progress = total <= 0 ? 0 : done >= total ? 100 : Math.min(99, Math.round((done / total) * 100));
      Object.assign(gu, rates.read(p));
      gu.currentFile = str(p.current_file);
    });
    await run.listen('download-progress', (p) => {
      if (!isChecking(p)) progress.push(p);
    });
    await run.listen('download-error', progress.after((p: Payload) => {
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
      void run.stopListening();
    }));
    await progress.settle(callCommand('start_install', { installPath: installationStore.installPath }));
    gu.progress = 100;
    // A finished run fetched every chunk not recorded as complete, the ones a
    // failed repair left among them.
    verifyStore.failed = false;
  });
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
    let info: Partial<GameUpdateInfo>;
    try {
      info = (await callCommand('check_for_game_update')) ?? {};
    } catch (e) {
      const t = errorText(e);
      console.error('Game manifest check error:', t);
      showToast(`Game update check failed: ${t}`, true, 8000);
      throw e;
    }
    const size = num(info.download_size);
    if (info.update_available === true && size > 0) {
      // Another check may have started its patch while this one asked. A
      // verification holds the installation too, and the files it is
      // repairing are the ones found here: a patch now could only be turned
      // away, and would show that as a failed update.
      if (gu.patching || isInstallRunning() || verifyStore.verifying) return 'busy';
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
