import { beforeEach, describe, expect, it } from 'vitest';
import { freshHost } from './harness';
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
} from '../../src/lib/state/stores.svelte';
import { actionButtonView, isDownloadActive, playBlockReason, statusBarView } from '../../src/lib/state/views';

type Setup = () => void;
const ready: Setup = () => {
  accountStore.isLoggedIn = true;
  installationStore.isInstalled = true;
  serverStore.online = true;
};

beforeEach(() => {
  freshHost();
});

describe('play predicates', () => {
  it.each<[string, Setup, string | null]>([
    ['fresh window', () => {}, 'Log in to play'],
    ['logged out, everything else fine', () => { ready(); accountStore.isLoggedIn = false; }, 'Log in to play'],
    ['not installed', () => { ready(); installationStore.isInstalled = false; }, 'Install the game first'],
    ['installing', () => { ready(); installProgressStore.installing = true; }, 'Installation in progress...'],
    ['server offline', () => { ready(); serverStore.online = false; }, 'Server is offline'],
    ['launcher update', () => { ready(); launcherUpdateStore.downloading = true; }, 'Launcher update in progress...'],
    ['patching', () => { ready(); gameUpdateStore.patching = true; }, 'Applying game patch...'],
    // A verification that fetches chunks again rewrites the files the game would start on.
    ['repairing', () => { ready(); Object.assign(verifyStore, { verifying: true, phase: 'repairing' }); }, 'Repairing game files...'],
    ['repair after a failed one', () => { ready(); Object.assign(verifyStore, { verifying: true, phase: 'repairing', failed: true }); }, 'Repairing game files...'],
    // One that only reads them may go on under the game.
    ['verifying, reading the files', () => { ready(); Object.assign(verifyStore, { verifying: true, phase: 'checking' }); }, null],
    ['verifying, not yet begun', () => { ready(); verifyStore.verifying = true; }, null],
    ['offline and patching: first rule wins', () => { ready(); serverStore.online = false; gameUpdateStore.patching = true; }, 'Server is offline'],
    ['all fine', ready, null],
  ])('%s', (_name, setup, want) => {
    setup();
    expect(playBlockReason()).toBe(want);
  });

  it.each<[string, Setup, boolean]>([
    ['nothing', () => {}, false],
    ['installing', () => { installProgressStore.installing = true; }, true],
    ['launcher update', () => { launcherUpdateStore.downloading = true; }, true],
    ['patching', () => { gameUpdateStore.patching = true; }, true],
    ['repairing', () => { Object.assign(verifyStore, { verifying: true, phase: 'repairing' }); }, true],
    ['verifying, reading the files', () => { Object.assign(verifyStore, { verifying: true, phase: 'checking' }); }, false],
  ])('download active: %s', (_n, setup, want) => {
    setup();
    expect(isDownloadActive()).toBe(want);
  });
});

describe('action button', () => {
  it.each<[string, Setup, boolean, string, boolean, string]>([
    ['fresh window', () => {}, false, 'Install', false, ''],
    ['installing', () => { installProgressStore.installing = true; installProgressStore.progress = 42; }, false, 'Installing... 42%', true, ''],
    ['installed, logged out', () => { installationStore.isInstalled = true; }, false, 'Play', true, 'Log in to play'],
    ['ready', ready, false, 'Play', false, 'Launch Corvantis'],
    ['launching', ready, true, 'Launching...', true, 'Launch Corvantis'],
    ['server offline', () => { ready(); serverStore.online = false; }, false, 'Play', true, 'Server is offline'],
    ['update found', () => { ready(); launcherUpdateStore.updateAvailable = true; launcherUpdateStore.version = '1.5.0'; }, false, 'Update v1.5.0', false, ''],
    ['update found before install', () => { launcherUpdateStore.updateAvailable = true; launcherUpdateStore.version = '2.0.0'; }, false, 'Update v2.0.0', false, ''],
    ['update downloading', () => { ready(); launcherUpdateStore.updateAvailable = true; launcherUpdateStore.downloading = true; launcherUpdateStore.progress = 7; }, false, 'Updating... 7%', true, ''],
  ])('%s', (_n, setup, launching, label, disabled, title) => {
    setup();
    const v = actionButtonView(launching);
    expect([v.label, v.disabled, v.title]).toEqual([label, disabled, title]);
  });
});

describe('status bar', () => {
  it.each<[string, Setup, string, string, number | null]>([
    ['fresh window', () => {}, 'normal', 'Game not installed', null],
    ['installed and ready', () => { installationStore.isInstalled = true; serverStore.online = true; }, 'normal', 'Game is ready to play', null],
    // Play would refuse ("Server is offline"): the bar does not call the game ready.
    ['installed, service out of reach', () => { installationStore.isInstalled = true; }, 'normal', 'Server unreachable', null],
    ['repairing', () => { installationStore.isInstalled = true; serverStore.online = true; Object.assign(verifyStore, { verifying: true, phase: 'repairing', progress: 40 }); }, 'verifying', 'Repairing game files...', 40],
    ['installed, updating', () => { installationStore.isInstalled = true; statusStore.status = 'updating'; statusStore.progress = 30; }, 'normal', 'Downloading update...', 30],
    ['installed, offline', () => { installationStore.isInstalled = true; statusStore.status = 'offline'; }, 'normal', 'Server unreachable', null],
    ['install error', () => { installProgressStore.error = 'Download failed: x'; }, 'install-error', 'Download failed: x', null],
    // Beside Retry, the launcher's "Restart to resume." points to it.
    ['failed install', () => { installProgressStore.error = '2 chunk(s) failed to download. Restart to resume.\nHTTP 503'; }, 'install-error',
      '2 chunk(s) failed to download. Press Retry to resume.\nHTTP 503', null],
    ['failed patch', () => { gameUpdateStore.patchError = '1 chunk(s) failed to download. Restart to resume.\nq'; }, 'patch-error',
      '1 chunk(s) failed to download. Press Retry to resume.\nq', null],
    ['failed repair', () => { verifyStore.failed = true; verifyStore.result = 'Verification failed: 1 chunk(s) failed to download. Restart to resume.\nq'; },
      'verify-error', 'Verification failed: 1 chunk(s) failed to download. Press Retry to resume.\nq', null],
    ['installing beats install error', () => { installProgressStore.error = 'e'; installProgressStore.installing = true; installProgressStore.progress = 5; }, 'installing', 'Installing...', 5],
    ['patch error beats installing', () => { installProgressStore.installing = true; gameUpdateStore.patchError = 'in use'; }, 'patch-error', 'in use', null],
    ['addon sync beats patch error', () => { gameUpdateStore.patchError = 'in use'; addonSyncStore.syncing = true; }, 'addon-sync', 'Checking addons...', null],
    ['patching beats addon sync', () => { addonSyncStore.syncing = true; gameUpdateStore.patching = true; gameUpdateStore.progress = 12; }, 'patch', 'Updating game files...', 12],
    ['launcher update beats patching', () => { gameUpdateStore.patching = true; launcherUpdateStore.downloading = true; launcherUpdateStore.version = '1.5.0'; launcherUpdateStore.progress = 3; }, 'launcher-update', 'Updating launcher... v1.5.0', 3],
    ['restarting beats everything', () => { launcherUpdateStore.downloading = true; launcherUpdateStore.restarting = true; }, 'restarting', 'Restarting to apply update...', null],
  ])('%s', (_n, setup, state, text, progress) => {
    setup();
    const v = statusBarView();
    expect([v.state, v.text, v.progress]).toEqual([state, text, progress]);
  });

  it('lists install details and the peers share only when present', () => {
    installProgressStore.installing = true;
    installProgressStore.speed = '3.0 MB/s';
    installProgressStore.eta = '2m 05s';
    installProgressStore.currentFile = 'Game/ROM/1/2.DAT';
    installProgressStore.peerPercent = 33.4;
    let v = statusBarView();
    expect(v.details).toEqual(['3.0 MB/s', 'ETA: 2m 05s']);
    expect(v.file).toBe('Game/ROM/1/2.DAT');
    expect(v.trailing).toEqual(['33% from peers']);
    installProgressStore.peerPercent = 0;
    installProgressStore.eta = '';
    v = statusBarView();
    expect(v.details).toEqual(['3.0 MB/s']);
    expect(v.trailing).toEqual([]);
  });

  it('shows the launcher download size only when a total is known', () => {
    launcherUpdateStore.downloading = true;
    launcherUpdateStore.downloadedBytes = 524288;
    expect(statusBarView().details).toEqual([]);
    launcherUpdateStore.totalBytes = 2097152;
    expect(statusBarView().details).toEqual(['512.0 KB / 2.0 MB']);
  });
});
