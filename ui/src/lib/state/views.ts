// What the action button and the status bar show, decided from the stores.
// Kept apart from the components so the precedence rules read as tables.
import {
  accountStore,
  addonSyncStore,
  gameUpdateStore,
  installationStore,
  installProgressStore,
  launcherUpdateStore,
  serverStore,
  statusStore,
  verifyStore,
} from './stores.svelte';
import { formatSize } from './format';

/** Shown while a verification fetches damaged chunks again: the files are being rewritten. */
export const REPAIRING = 'Repairing game files...';

/**
 * A verification is fetching chunks again. Its check of the files only reads
 * them; its repair rewrites them, so the game must not start on them and
 * closing the window abandons a download as an install's would.
 */
export function isRepairing(): boolean {
  return verifyStore.verifying && verifyStore.phase === 'repairing';
}

export function playBlockReason(): string | null {
  if (!accountStore.isLoggedIn) return 'Log in to play';
  if (!installationStore.isInstalled) return 'Install the game first';
  if (installProgressStore.installing) return 'Installation in progress...';
  if (isRepairing()) return REPAIRING;
  // A repair that failed left files that are known to be damaged.
  if (verifyStore.failed) return 'Game files need repair';
  if (!serverStore.online) return 'Server is offline';
  if (launcherUpdateStore.downloading) return 'Launcher update in progress...';
  if (gameUpdateStore.patching) return 'Applying game patch...';
  return null;
}

export function canPlay(): boolean {
  return playBlockReason() === null;
}

/** A verification counts only while it repairs: its check of the files may be left at any time. */
export function isDownloadActive(): boolean {
  return installProgressStore.installing || launcherUpdateStore.downloading || gameUpdateStore.patching || isRepairing();
}

export type ActionKind = 'update' | 'updating' | 'install' | 'installing' | 'play' | 'play-locked';

export interface ActionButtonView {
  kind: ActionKind;
  label: string;
  disabled: boolean;
  title: string;
  action: 'applyLauncherUpdate' | 'runInstall' | 'launch' | null;
}

export function actionButtonView(launching: boolean): ActionButtonView {
  const lu = launcherUpdateStore;
  const ip = installProgressStore;
  if (lu.updateAvailable && !lu.downloading) {
    return { kind: 'update', label: `Update v${lu.version}`, disabled: false, title: '', action: 'applyLauncherUpdate' };
  }
  if (lu.downloading) {
    return { kind: 'updating', label: `Updating... ${lu.progress}%`, disabled: true, title: '', action: null };
  }
  if (!installationStore.isInstalled && !ip.installing) {
    return { kind: 'install', label: 'Install', disabled: false, title: '', action: 'runInstall' };
  }
  if (ip.installing) {
    return { kind: 'installing', label: `Installing... ${ip.progress}%`, disabled: true, title: '', action: null };
  }
  if (accountStore.isLoggedIn) {
    return {
      kind: 'play',
      label: launching ? 'Launching...' : 'Play',
      disabled: !canPlay() || launching,
      title: playBlockReason() ?? 'Launch Corvantis',
      action: 'launch',
    };
  }
  return { kind: 'play-locked', label: 'Play', disabled: true, title: 'Log in to play', action: null };
}

export type Dot = 'green' | 'amber' | 'amber-pulse' | 'red';
export type TextTone = 'secondary' | 'amber' | 'red';

export interface StatusBarView {
  state:
    | 'restarting'
    | 'launcher-update'
    | 'patch'
    | 'verifying'
    | 'addon-sync'
    | 'patch-error'
    | 'installing'
    | 'install-error'
    | 'verify-error'
    | 'normal';
  dot: Dot;
  text: string;
  tone: TextTone;
  /** Percent for the progress bar, or null when no bar is shown. */
  progress: number | null;
  /** Extra texts after the bar, each shown only when not empty. */
  details: string[];
  /** File shown by name, with the whole path as its tooltip. */
  file: string;
  /** Texts after the file name. */
  trailing: string[];
  retry: 'install' | 'patch' | 'verify' | null;
}

function view(partial: Partial<StatusBarView> & Pick<StatusBarView, 'state' | 'dot' | 'text'>): StatusBarView {
  return { tone: 'secondary', progress: null, details: [], file: '', trailing: [], retry: null, ...partial };
}

/** Shown in place of the speed and time left while no byte arrives. */
export const STALLED = 'Stalled — no data received';

/** A download run's state: its bar, then speed, ETA and file when known, or that it is stalled. */
function runView(
  state: StatusBarView['state'],
  text: string,
  run: { progress: number; speed: string; eta: string; currentFile: string; stalled: boolean },
  trailing: string[] = [],
): StatusBarView {
  return view({
    state,
    dot: 'amber',
    text,
    progress: run.progress,
    details: run.stalled ? [STALLED] : [run.speed, run.eta ? `ETA: ${run.eta}` : ''].filter(Boolean),
    file: run.currentFile,
    trailing,
  });
}

export function statusBarView(): StatusBarView {
  const lu = launcherUpdateStore;
  const gu = gameUpdateStore;
  const ip = installProgressStore;
  if (lu.restarting) return view({ state: 'restarting', dot: 'amber-pulse', text: 'Restarting to apply update...' });
  if (lu.downloading) {
    const total = formatSize(lu.totalBytes);
    return view({
      state: 'launcher-update',
      dot: 'amber',
      text: `Updating launcher... v${lu.version}`,
      progress: lu.progress,
      details: total ? [`${formatSize(lu.downloadedBytes)} / ${total}`] : [],
    });
  }
  if (gu.patching) return runView('patch', 'Updating game files...', gu);
  const vs = verifyStore;
  if (vs.verifying) return runView('verifying', isRepairing() ? REPAIRING : 'Verifying game files...', vs);
  if (addonSyncStore.syncing) return view({ state: 'addon-sync', dot: 'amber', text: 'Checking addons...' });
  if (gu.patchError) return view({ state: 'patch-error', dot: 'red', text: pointToRetry(gu.patchError), tone: 'red', retry: 'patch' });
  if (ip.installing) {
    return runView('installing', 'Installing...', ip, ip.peerPercent > 0 ? [`${Math.round(ip.peerPercent)}% from peers`] : []);
  }
  if (ip.error) return view({ state: 'install-error', dot: 'red', text: pointToRetry(ip.error), tone: 'red', retry: 'install' });
  if (vs.failed) {
    return view({ state: 'verify-error', dot: 'red', text: pointToRetry(vs.result ?? 'Game files need repair'), tone: 'red', retry: 'verify' });
  }

  const status = statusStore.status;
  const progress = status === 'updating' ? statusStore.progress : null;
  if (!installationStore.isInstalled) {
    const tone: TextTone = status === 'offline' ? 'red' : status === 'updating' ? 'amber' : 'secondary';
    return view({ state: 'normal', dot: 'amber', text: 'Game not installed', tone, progress });
  }
  if (status === 'updating') return view({ state: 'normal', dot: 'amber', text: 'Downloading update...', tone: 'amber', progress });
  // Ready only when Play would start the game: with the service out of
  // reach it would refuse ("Server is offline").
  if (status === 'offline' || !serverStore.online) return view({ state: 'normal', dot: 'red', text: 'Server unreachable', tone: 'red' });
  return view({ state: 'normal', dot: 'green', text: 'Game is ready to play' });
}

/**
 * A failed run's text as the status bar shows it beside its Retry button:
 * the launcher's words ask to restart it, but Retry resumes the run as well.
 */
export function pointToRetry(text: string): string {
  return text.replace('Restart to resume.', 'Press Retry to resume.');
}

