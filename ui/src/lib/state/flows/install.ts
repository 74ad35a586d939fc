// The game's files: whether an installation is known, installing it into a
// folder the player picks, and verifying (and so repairing) it. The game
// update's patch (update.ts) runs the same download and counts as one here.
import { pickFolder } from '../../shell/platform';
import { callCommand } from '../commands';
import { errorText, formatEta, formatGiB, formatSpeed, plural } from '../format';
import { gameUpdateStore, installationStore, installProgressStore, statusStore, verifyStore } from '../stores.svelte';
import { num, Run, RunGuard, str, type Payload } from './guard';
import { pacedProgress, type LatestPaced } from './progress';
import { isChecking, openingFigures, RateReader } from './rate';

// An install (from its first step to its end), a patch, or a verification is
// under way: the interface never starts a second one while it runs, whatever
// the events say.
const installRuns = new RunGuard();
export const patchRuns = new RunGuard();
const verifyRuns = new RunGuard();

/** An install or a patch is downloading into the installation. */
export function isInstallRunning(): boolean {
  return installRuns.running || patchRuns.running;
}

export async function refreshInstallStatus(): Promise<void> {
  try {
    const s = await callCommand('get_install_status');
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

function onInstallProgress(rates: RateReader, p: Payload): void {
  const done = num(p.completed_chunks);
  const total = num(p.total_chunks);
  const percent = total > 0 ? Math.round((done / total) * 100) : 0;
  const complete = total > 0 && done >= total;
  const ip = installProgressStore;
  // While our run is under way only its real end may clear `installing`;
  // otherwise the Install button would come back in the middle of a run.
  ip.installing = done < total || (installRuns.running && !complete);
  ip.progress = percent;
  Object.assign(ip, rates.read(p));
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
  installProgressStore.installing = installRuns.running;
  statusStore.status = 'offline';
}

/**
 * Lets the download's events drive the install's stores for as long as
 * `run` listens, the progress a few times a second.
 */
export async function attachInstallListeners(run: Run = new Run()): Promise<LatestPaced<Payload>> {
  const rates = new RateReader();
  const progress = pacedProgress((p) => onInstallProgress(rates, p));
  await run.listen('download-progress', (p) => {
    // A verify's hashing is no progress of an install.
    if (!isChecking(p)) progress.push(p);
  });
  await run.listen('download-error', progress.after(onInstallError));
  return progress;
}

export async function runInstall(): Promise<void> {
  if (isInstallRunning()) return;
  // A finished install stops listening with its run: a later verify or patch
  // would otherwise drive the install progress and the close guard.
  await installRuns.run(async (run) => {
    const ip = installProgressStore;
    const stop = () => {
      ip.installing = false;
      statusStore.status = 'ready';
    };
    Object.assign(ip, openingFigures(), { error: null, installing: true, peerPercent: 0 });
    statusStore.status = 'updating';
    let progress: LatestPaced<Payload>;
    try {
      progress = await attachInstallListeners(run);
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
      const space = await callCommand('get_disk_space', { path: folder });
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
      await progress.settle(callCommand('start_install', { installPath: folder }));
      installationStore.installPath = folder;
      installationStore.isInstalled = true;
      ip.error = null;
      // Every chunk of the release is in place: whatever a verify found damaged before is not.
      verifyStore.failed = false;
      stop();
    } catch (e) {
      ip.error = errorText(e);
      stop();
    }
  });
}

/** Why a verification cannot start now, or null when it can. */
export function verifyBlockReason(): string | null {
  // The launcher turns a verification away while a download holds the installation.
  if (installProgressStore.installing || installRuns.running) return 'Installation in progress...';
  if (gameUpdateStore.patching || patchRuns.running) return 'Applying game patch...';
  return null;
}

// A failed run is one that could not repair: a chunk it fetched again failed.
// A verification the launcher refused (no installation, another run holding
// it, no manifest) says nothing about the files.
const couldNotRepair = (text: string) => /chunk\(s\) failed to download/.test(text);

export async function runVerify(): Promise<void> {
  if (verifyBlockReason() !== null) return;
  // One verification at a time: an error event must not let a second start.
  await verifyRuns.run(async (run) => {
    const v = verifyStore;
    Object.assign(v, openingFigures(), { verifying: true, result: null, phase: '' });
    const rates = new RateReader();
    const progress = pacedProgress((p) => {
      const checking = isChecking(p);
      if (!checking && v.phase !== 'repairing') rates.restart();
      v.phase = checking ? 'checking' : 'repairing';
      const total = num(p.total_chunks);
      v.progress = total > 0 ? Math.round((num(p.completed_chunks) / total) * 100) : 0;
      // Hashing has a speed of its own, never a stall.
      Object.assign(v, checking ? { speed: formatSpeed(num(p.speed_bps)), eta: formatEta(num(p.eta_seconds)), stalled: false } : rates.read(p));
      v.currentFile = str(p.current_file);
    });
    try {
      await run.listen('download-progress', progress.push);
      await run.listen('download-error', progress.after((p: Payload) => {
        v.result = `Error: ${str(p.message)}`;
        v.failed = true;
        void run.stopListening();
      }));
      // The count is the launcher's: a page that lagged behind the run may
      // not have received every event of it.
      const n = num((await progress.settle(callCommand('verify_files')))?.repaired_files);
      v.result = n === 0 ? 'Files verified — all OK' : `Files verified — ${n.toLocaleString()} file${plural(n)} repaired`;
      v.failed = false;
    } catch (e) {
      const text = errorText(e);
      v.result = `Verification failed: ${text}`;
      if (couldNotRepair(text)) v.failed = true;
    } finally {
      await run.end();
      v.verifying = false;
      v.phase = '';
    }
  });
}
