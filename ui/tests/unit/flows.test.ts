import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../../src/lib/shell/fake';
import { flush, freshHost, progress } from './harness';
import {
  accountStore,
  addonSyncStore,
  charactersStore,
  gameUpdateStore,
  installationStore,
  installProgressStore,
  launcherUpdateStore,
  newsStore,
  serverStore,
  statusStore,
  toastStore,
  verifyStore,
} from '../../src/lib/state/stores.svelte';
import { loadCharacters, performLaunch, performLogin, performLogout, restoreLogin } from '../../src/lib/state/flows/account';
import {
  attachInstallListeners,
  refreshInstallStatus,
  runInstall,
  runVerify,
  verifyBlockReason,
} from '../../src/lib/state/flows/install';
import { showToast } from '../../src/lib/state/flows/page';
import { PROGRESS_PACE_MS } from '../../src/lib/state/flows/progress';
import { getShell } from '../../src/lib/shell/connect';
import { onCloseRequested } from '../../src/lib/shell/platform';
import { loadNews, periodicTick, refreshServerStatus, runStartup } from '../../src/lib/state/flows/startup';
import { applyLauncherUpdate, refreshLauncherUpdate, runAddonSync, runGameUpdateCheck } from '../../src/lib/state/flows/update';
import {
  addFriend,
  addToBlacklist,
  fetchCharacterSummary,
  listen,
  loadGameSettings,
  removeFriend,
  removeFromBlacklist,
  SESSION_EXPIRED,
} from '../../src/lib/state/commands';
import { actionButtonView, canPlay, isDownloadActive, playBlockReason, statusBarView } from '../../src/lib/state/views';

let host: FakeHost;
beforeEach(() => {
  host = freshHost();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

// One "download-progress" as the page shows it: the stores take progress once
// a pace, so the pace is let pass (the tests that emit it use fake timers).
function shown(payload: unknown): void {
  host.emit('download-progress', payload);
  vi.advanceTimersByTime(PROGRESS_PACE_MS);
}

const ok = (extra = {}) => ({ success: true, username: 'u', game_username: 'Ayla', email: 'a@b.c', error: null, ...extra });

describe('login', () => {
  it.each<[string, (h: FakeHost) => void, string | null]>([
    ['success', (h) => h.reply('login', ok()), null],
    ['refused with a text', (h) => h.reply('login', { ...ok(), success: false, error: 'Invalid email or password.' }), 'Invalid email or password.'],
    ['refused without a text', (h) => h.reply('login', { ...ok(), success: false, error: null }), 'Login failed.'],
    ['rejected', (h) => h.fail('login', 'Network error: refused'), 'Network error: refused'],
  ])('%s', async (_n, setup, want) => {
    setup(host);
    expect(await performLogin('a@b.c', ' pw ')).toBe(want);
    expect(host.callsOf('login')).toEqual([{ email: 'a@b.c', password: ' pw ', rememberMe: true }]);
    expect(accountStore.isLoggedIn).toBe(want === null);
  });

  it('fills the account and loads the characters', async () => {
    host.reply('login', ok());
    host.reply('api_get', [{ charId: 1, name: 'Ayla', mainJob: 'WAR', mainJobLevel: 75, subJob: 'NIN', subJobLevel: 37 }]);
    await performLogin('a@b.c', 'pw');
    await flush();
    expect(accountStore).toMatchObject({ isLoggedIn: true, gameUsername: 'Ayla', email: 'a@b.c' });
    expect(host.callsOf('api_get')).toEqual([{ path: '/characters' }]);
    expect(charactersStore.characters.map((c) => c.name)).toEqual(['Ayla']);
  });

  it('restores silently and logs out whatever the service says', async () => {
    host.fail('auto_login', 'job failed');
    await restoreLogin();
    expect(accountStore.isLoggedIn).toBe(false);
    host.reply('auto_login', ok());
    await restoreLogin();
    await flush();
    expect(accountStore.isLoggedIn).toBe(true);
    host.fail('logout', 'Failed to update config: x');
    await performLogout();
    expect(accountStore).toMatchObject({ isLoggedIn: false, gameUsername: '', email: '' });
    expect(charactersStore.characters).toEqual([]);
  });

  it.each<[string, number[]]>([
    ['the old answer last', [1, 0]],
    ['the old answer first', [0, 1]],
  ])('a fast logout and login shows only the new account\'s characters: %s', async (_n, order) => {
    const lists = [[{ charId: 1, name: 'Old' }], [{ charId: 2, name: 'New' }]];
    const answer: ((v: unknown) => void)[] = [];
    host.on('login', (a) => ok({ email: a.email }));
    host.on('api_get', () => new Promise((resolve) => answer.push(resolve)));
    await performLogin('old@b.c', 'pw');
    await performLogout();
    await performLogin('new@b.c', 'pw');
    await flush();
    expect(answer.length).toBe(2);
    expect(charactersStore.loading).toBe(true);
    for (const k of order) {
      answer[k](lists[k]);
      await flush();
    }
    expect(charactersStore.characters.map((c) => c.name)).toEqual(['New']);
    expect(charactersStore.loading).toBe(false);
  });
});

describe('a session the service no longer accepts', () => {
  beforeEach(async () => {
    host.reply('auto_login', ok());
    await restoreLogin();
    await flush();
  });

  it('signs the player out with the launcher\'s words, whichever request found it', async () => {
    const requests: ['api_get' | 'api_post' | 'api_delete', () => Promise<unknown>][] = [
      ['api_get', () => loadCharacters()],
      ['api_get', () => fetchCharacterSummary(1001)],
      ['api_post', () => addFriend(1001, 'Newfriend')],
      ['api_post', () => addToBlacklist(1001, 'Pest')],
      ['api_delete', () => removeFriend(1001, 1002)],
      ['api_delete', () => removeFromBlacklist(1001, 1003)],
    ];
    for (const [command, request] of requests) {
      accountStore.isLoggedIn = true;
      host.fail(command, SESSION_EXPIRED);
      await request().catch(() => {});
      await flush();
      expect(accountStore).toMatchObject({ isLoggedIn: false, gameUsername: '', email: '', notice: SESSION_EXPIRED });
      expect(charactersStore).toMatchObject({ characters: [], loading: false, error: null });
      expect(playBlockReason()).toBe('Log in to play');
    }
    // The next login clears the notice.
    host.reply('login', ok());
    await performLogin('a@b.c', 'pw');
    expect(accountStore).toMatchObject({ isLoggedIn: true, notice: '' });
  });

  it('a list that failed otherwise says so instead of claiming there is none', async () => {
    host.fail('api_get', 'API 500 on /characters: down');
    await loadCharacters();
    expect(accountStore.isLoggedIn).toBe(true);
    expect(charactersStore).toMatchObject({ characters: [], error: 'Failed to load characters: API 500 on /characters: down' });
    host.reply('api_get', [{ charId: 1, name: 'Ayla' }]);
    await loadCharacters();
    expect(charactersStore.error).toBeNull();
  });
});

describe('launcher update', () => {
  it('keeps a found update offered', async () => {
    host.reply('check_launcher_update', { update_available: true, version: '1.5.0' });
    await refreshLauncherUpdate();
    host.reply('check_launcher_update', { update_available: false, version: null });
    await refreshLauncherUpdate();
    expect(launcherUpdateStore).toMatchObject({ updateAvailable: true, version: '1.5.0' });
  });

  it('follows the channel messages; a failure after they finished shows itself and the next check offers again', async () => {
    launcherUpdateStore.updateAvailable = true;
    launcherUpdateStore.version = '1.0.46';
    host.hold('install_launcher_update');
    const run = applyLauncherUpdate();
    await flush();
    expect(launcherUpdateStore.downloading).toBe(true);
    const [args] = host.callsOf('install_launcher_update');
    host.sendChannel(args.onEvent, { event: 'Started', data: { content_length: 1000 } });
    host.sendChannel(args.onEvent, { event: 'Progress', data: { chunk_length: 250 } });
    expect(launcherUpdateStore).toMatchObject({ totalBytes: 1000, downloadedBytes: 250, progress: 25 });
    host.sendChannel(args.onEvent, { event: 'Progress', data: { chunk_length: 900 } });
    expect(launcherUpdateStore.progress).toBe(100);
    host.sendChannel(args.onEvent, { event: 'Finished' });
    expect(launcherUpdateStore.restarting).toBe(true);
    expect(statusBarView().text).toBe('Restarting to apply update...');
    // The package's signature does not hold: the launcher stays, and says so.
    host.reply('check_launcher_update', { update_available: true, version: '1.0.46' });
    host.release('install_launcher_update', { error: 'Update download/install failed: bad signature' });
    await run;
    expect(launcherUpdateStore).toMatchObject({ downloading: false, restarting: false });
    expect(statusBarView().state).not.toBe('restarting');
    expect(toastStore).toMatchObject({
      visible: true,
      error: true,
      message: 'Launcher update failed: Update download/install failed: bad signature',
    });
    // The launcher's offer went with the attempt: the button waits for a check
    // that finds the update again, which runs at once.
    expect(host.callsOf('check_launcher_update')).toHaveLength(1);
    await flush();
    expect(launcherUpdateStore).toMatchObject({ updateAvailable: true, version: '1.0.46' });
    // And the periodic checks go on.
    periodicTick();
    await flush();
    expect(host.callsOf('check_launcher_update')).toHaveLength(2);

    // A retry starts from zero.
    host.unhold('install_launcher_update');
    host.fail('install_launcher_update', 'x');
    const retry = applyLauncherUpdate();
    expect(launcherUpdateStore).toMatchObject({ progress: 0, downloadedBytes: 0 });
    await retry;
  });

  it('a failed check after a failed update leaves no offer to press', async () => {
    launcherUpdateStore.updateAvailable = true;
    host.fail('install_launcher_update', 'Update download/install failed: bad signature');
    host.fail('check_launcher_update', 'offline');
    await applyLauncherUpdate();
    await flush();
    expect(launcherUpdateStore.updateAvailable).toBe(false);
    expect(actionButtonView(false).kind).not.toBe('update');
  });

  it('unknown size leaves the percentage alone', async () => {
    host.hold('install_launcher_update');
    void applyLauncherUpdate();
    await flush();
    const [args] = host.callsOf('install_launcher_update');
    host.sendChannel(args.onEvent, { event: 'Started', data: { content_length: null } });
    host.sendChannel(args.onEvent, { event: 'Progress', data: { chunk_length: 512 } });
    expect(launcherUpdateStore).toMatchObject({ totalBytes: 0, downloadedBytes: 512, progress: 0 });
  });
});

describe('install progress rule', () => {
  beforeEach(async () => {
    await attachInstallListeners();
  });
  it.each<[string, Record<string, unknown>, { installing: boolean; progress: number; isInstalled: boolean; status: string; peer: number }]>([
    ['first event', progress(0, 10), { installing: true, progress: 0, isInstalled: false, status: 'updating', peer: 0 }],
    ['midway', progress(5, 10, { peer_percent: 40 }), { installing: true, progress: 50, isInstalled: false, status: 'updating', peer: 40 }],
    ['rounding', progress(1, 3), { installing: true, progress: 33, isInstalled: false, status: 'updating', peer: 0 }],
    ['complete', progress(10, 10), { installing: false, progress: 100, isInstalled: true, status: 'ready', peer: 0 }],
    ['no chunks at all', progress(0, 0), { installing: false, progress: 0, isInstalled: false, status: 'ready', peer: 0 }],
    ['no peer share given', { completed_chunks: 1, total_chunks: 2 }, { installing: true, progress: 50, isInstalled: false, status: 'updating', peer: 0 }],
  ])('%s', (_n, payload, want) => {
    host.emit('download-progress', payload);
    expect({
      installing: installProgressStore.installing,
      progress: installProgressStore.progress,
      isInstalled: installationStore.isInstalled,
      status: statusStore.status,
      peer: installProgressStore.peerPercent,
    }).toEqual(want);
    expect(statusStore.progress).toBe(want.progress);
  });

  it('formats speed, time and file', () => {
    host.emit('download-progress', progress(1, 4, { speed_bps: 1536, eta_seconds: 125, current_file: 'Game/a/b.dat' }));
    expect(installProgressStore).toMatchObject({ speed: '1.5 KB/s', eta: '2m 05s', currentFile: 'Game/a/b.dat' });
  });

  it('ignores a verify\'s hashing', () => {
    host.emit('download-progress', progress(3, 4, { phase: 'checking' }));
    expect(installProgressStore).toMatchObject({ installing: false, progress: 0 });
  });
});

// The launcher sends progress at least once a second; while no byte comes its
// speed is 0. After the run's opening event that is a stall: no speed, no time
// left, until bytes flow again.
describe('a stalled download', () => {
  const events: [string, ReturnType<typeof progress>, { speed: string; eta: string; stalled: boolean }][] = [
    ['the opening event', progress(0, 10), { speed: '', eta: '', stalled: false }],
    ['bytes flowing', progress(3, 10, { speed_bps: 6.3 * 1048576, eta_seconds: 25 }), { speed: '6.3 MB/s', eta: '25s', stalled: false }],
    ['no byte for a while', progress(3, 10, { speed_bps: 0, eta_seconds: 0 }), { speed: '', eta: '', stalled: true }],
    ['bytes again', progress(4, 10, { speed_bps: 1048576, eta_seconds: 24 }), { speed: '1.0 MB/s', eta: '24s', stalled: false }],
    ['the last chunk', progress(10, 10, { speed_bps: 0 }), { speed: '', eta: '', stalled: false }],
  ];

  it('install: the status bar shows the stall and no ETA', async () => {
    vi.useFakeTimers();
    host.hold('start_install');
    const run = runInstall();
    await flush();
    for (const [name, payload, want] of events) {
      shown(payload);
      expect({ speed: installProgressStore.speed, eta: installProgressStore.eta, stalled: installProgressStore.stalled }, name).toEqual(want);
      if (name === 'no byte for a while') {
        expect(statusBarView().details).toEqual(['Stalled — no data received']);
        expect(statusBarView().text).toBe('Installing...');
      }
      if (name === 'bytes again') expect(statusBarView().details).toEqual(['1.0 MB/s', 'ETA: 24s']);
    }
    host.release('start_install', { value: null });
    await run;
  });

  // A run that failed under way, started again: until the new run's first
  // event the bar shows nothing of the old one's figures (its percent, a
  // speed and time left that no longer hold, its file).
  it.each<[string, () => Promise<unknown>, string]>([
    ['install', () => runInstall(), 'plugin:dialog|open'],
    ['patch', () => runGameUpdateCheck().catch(() => {}), 'start_install'],
  ])('%s started again shows none of the failed run\'s figures', async (_n, start, opening) => {
    vi.useFakeTimers();
    installationStore.isInstalled = _n === 'patch';
    host.reply('check_for_game_update', { update_available: true, files_to_update: 1, download_size: 10 });
    host.hold('start_install');
    const failed = start();
    await flush();
    shown(progress(0, 10));
    shown(progress(8, 10, { speed_bps: 3 * 1048576, eta_seconds: 5, current_file: 'Game/50.DAT', bytes_downloaded: 8, total_bytes: 10 }));
    expect(statusBarView().details).toEqual(['3.0 MB/s', 'ETA: 5s']);
    host.release('start_install', { error: '2 chunk(s) failed to download. Restart to resume.' });
    await failed;
    vi.advanceTimersByTime(PROGRESS_PACE_MS);

    gameUpdateStore.patchError = '';
    host.hold(opening);
    const again = start();
    await flush();
    expect(statusBarView()).toMatchObject({ progress: 0, details: [], file: '' });
    host.release(opening, { error: 'gone' });
    await again;
  });

  it('patch and repair alike', async () => {
    vi.useFakeTimers();
    installationStore.isInstalled = true;
    host.reply('check_for_game_update', { update_available: true, files_to_update: 1, download_size: 10 });
    host.hold('start_install');
    const patch = runGameUpdateCheck();
    await flush();
    shown(events[0][1]);
    shown(events[2][1]);
    expect(gameUpdateStore.stalled).toBe(true);
    expect(statusBarView()).toMatchObject({ state: 'patch', details: ['Stalled — no data received'] });
    host.release('start_install', { value: null });
    await patch;

    host.hold('verify_files');
    const verify = runVerify();
    await flush();
    // The check's events are no download: a hash that has no speed yet is no stall.
    shown(progress(0, 4, { phase: 'checking' }));
    shown(progress(1, 4, { phase: 'checking', speed_bps: 0 }));
    expect(verifyStore.stalled).toBe(false);
    // The repair opens a run of its own.
    shown(progress(0, 2));
    expect(verifyStore.stalled).toBe(false);
    shown(progress(0, 2, { speed_bps: 0 }));
    expect(verifyStore.stalled).toBe(true);
    expect(statusBarView()).toMatchObject({ state: 'verifying', details: ['Stalled — no data received'] });
    host.release('verify_files', { value: null });
    await verify;
  });
});

// The time left as the launcher computes it for each kind of run (from the
// bytes that run still has to fetch, none from its first events), and what
// the status bar makes of it: nothing while there is no estimate, the
// estimate once there is one. The figures are those the engine sends for
// these runs on a clock that moves a second per chunk.
describe('the time left a run shows', () => {
  const MiB = 1048576;
  type Event = { done: number; total: number; bytes: number; speed: number; eta: number; phase?: string };
  // A run of `n` chunks of `size` bytes of a release of `release` bytes,
  // one chunk a second; the events as the engine sends them.
  const run = (n: number, size: number, release: number, phase?: string): Event[] => [
    { done: 0, total: n, bytes: release, speed: 0, eta: 0, phase },
    ...Array.from({ length: n }, (_, i) => ({
      done: i + 1,
      total: n,
      bytes: release,
      speed: size,
      eta: i === 0 ? 0 : n - i - 1,
      phase,
    })),
  ];
  const payload = (e: Event) =>
    progress(e.done, e.total, { total_bytes: e.bytes, speed_bps: e.speed, eta_seconds: e.eta, ...(e.phase ? { phase: e.phase } : {}) });

  it.each<[string, 'install' | 'verify', Event[], string[][]]>([
    ['a fresh install', 'install', run(5, 1000, 5000), [[], ['1000 B/s'], ['1000 B/s', 'ETA: 3s'], ['1000 B/s', 'ETA: 2s'], ['1000 B/s', 'ETA: 1s'], []]],
    // Six of ten files were there: the time left is the other four's.
    ['a retry from 60%', 'install', run(4, 1000, 10000), [[], ['1000 B/s'], ['1000 B/s', 'ETA: 2s'], ['1000 B/s', 'ETA: 1s'], []]],
    // Its check of the files first, then the repair of two files of three
    // chunks each, of a release of a hundred such files.
    ['a repair of 2 of 100 files', 'verify',
      [...run(3, 400 * MiB, 100 * 12 * MiB, 'checking'), ...run(6, 4 * MiB, 100 * 12 * MiB)],
      [[], ['400.0 MB/s'], ['400.0 MB/s', 'ETA: 1s'], ['400.0 MB/s'],
        [], ['4.0 MB/s'], ['4.0 MB/s', 'ETA: 4s'], ['4.0 MB/s', 'ETA: 3s'], ['4.0 MB/s', 'ETA: 2s'], ['4.0 MB/s', 'ETA: 1s'], ['4.0 MB/s']]],
    // The first chunk of a large release came at once: no estimate from it.
    ['the first event of a large release', 'install', run(2, 4 * MiB, 2048 * MiB).slice(0, 2), [[], ['4.0 MB/s']]],
  ])('%s', async (_n, flow, events, shown) => {
    vi.useFakeTimers();
    host.hold(flow === 'install' ? 'start_install' : 'verify_files');
    const ran = flow === 'install' ? runInstall() : runVerify();
    await vi.runAllTicks();
    for (let i = 0; i < 20 && host.heldCount(flow === 'install' ? 'start_install' : 'verify_files') === 0; i++) await Promise.resolve();
    const seen = events.map((e) => {
      shown_(payload(e));
      return statusBarView().details;
    });
    expect(seen).toEqual(shown);
    host.release(flow === 'install' ? 'start_install' : 'verify_files', { value: flow === 'install' ? null : { repaired_files: 2 } });
    vi.useRealTimers();
    await ran;
  });

  function shown_(p: unknown): void {
    host.emit('download-progress', p);
    vi.advanceTimersByTime(PROGRESS_PACE_MS);
  }
});

// A page far behind the launcher gets what waited for it as one batch: the
// run's progress (of which the stores take the latest), an error, the run's
// end and the close request, in the order sent. Each is handled in its turn:
// the error after the progress before it, the close request after the end.
describe('a page 20,000 messages behind', () => {
  it('takes the run in its order, whatever it thins of the progress', async () => {
    vi.useFakeTimers();  // no pace passes while the batch is handled
    await attachInstallListeners();
    const atError: number[] = [];
    const atClose: [number, boolean][] = [];
    await listen('download-error', () => atError.push(installProgressStore.progress));
    await onCloseRequested(() => atClose.push([installProgressStore.progress, installationStore.isInstalled]));
    const ids = (event: string) => [...host.listeners].filter(([, name]) => name === event).map(([id]) => id);
    const batch: unknown[] = [];
    const send = (event: string, payload: unknown) => {
      for (const id of ids(event)) batch.push({ t: 'event', id, event, payload });
    };
    for (let i = 0; i <= 10000; i++) send('download-progress', progress(i, 20000));
    send('download-error', { message: 'HTTP 503 for chunk x', file: 'Game/a.dat' });
    for (let i = 10001; i <= 19998; i++) send('download-progress', progress(i, 20000));
    send('download-progress', progress(20000, 20000, { final: true }));
    send('cvx://close-requested', null);
    expect(batch.length).toBeGreaterThan(20000);
    getShell().receive(JSON.stringify(batch));
    expect(atError).toEqual([50]);
    expect(installProgressStore.error).toBeNull();
    expect(atClose).toEqual([[100, true]]);
  });
});

describe('install flow', () => {
  it.each<[string, (h: FakeHost) => void, string | null, boolean]>([
    ['cancelled dialog', (h) => h.reply('plugin:dialog|open', null), null, false],
    ['dialog failure', (h) => h.fail('plugin:dialog|open', 'no portal'), 'Failed to open folder picker: no portal', false],
    ['too little space', (h) => h.reply('get_disk_space', { available_bytes: 5 * 2 ** 30, required_bytes: 12.34 * 2 ** 30 }), 'Insufficient disk space. Available: 5.0 GB, Required: 12.3 GB.', false],
    ['exactly enough space', (h) => h.reply('get_disk_space', { available_bytes: 100, required_bytes: 100 }), null, true],
    ['disk check failure ignored', (h) => h.fail('get_disk_space', 'Failed to get disk space'), null, true],
    ['install rejected', (h) => h.fail('start_install', '2 chunk(s) failed to download. Restart to resume.\nHTTP 500 for chunk x'), '2 chunk(s) failed to download. Restart to resume.\nHTTP 500 for chunk x', false],
  ])('%s', async (_n, setup, error, installed) => {
    setup(host);
    await runInstall();
    expect(installProgressStore.error).toBe(error);
    expect(installProgressStore.installing).toBe(false);
    expect(statusStore.status).toBe('ready');
    expect(installationStore.isInstalled).toBe(installed);
    expect(host.callsOf('start_install').length).toBe(installed || error?.includes('chunk') ? 1 : 0);
    if (installed) expect(installationStore.installPath).toBe('/games/Corvantis');
    expect(host.listenerCount('download-progress') + host.listenerCount('download-error')).toBe(0);
  });

  it('asks for one folder with the dialog title', async () => {
    await runInstall();
    expect(host.callsOf('plugin:dialog|open')).toEqual([
      { options: { directory: true, multiple: false, title: 'Choose Corvantis install location' } },
    ]);
    expect(host.callsOf('start_install')).toEqual([{ installPath: '/games/Corvantis' }]);
  });

  it('shows Installing while the dialog is open', async () => {
    host.hold('plugin:dialog|open');
    const run = runInstall();
    await flush();
    expect(actionButtonView(false).label).toBe('Installing... 0%');
    expect(statusStore.status).toBe('updating');
    host.release('plugin:dialog|open', { value: null });
    await run;
    expect(actionButtonView(false).label).toBe('Install');
  });

  it('an error event during the run neither offers Install nor starts a second run', async () => {
    host.hold('start_install');
    const run = runInstall();
    await flush();
    host.emit('download-progress', progress(0, 4));
    host.emit('download-error', { message: 'HTTP 500 for chunk abc', file: 'Game/x.dat' });
    expect(installProgressStore.error).toBe('Download failed: HTTP 500 for chunk abc');
    expect(installProgressStore.installing).toBe(true);
    expect(actionButtonView(false).kind).toBe('installing');
    expect(isDownloadActive()).toBe(true);
    // Whatever a click or a retry attempts meanwhile, no second run starts.
    await runInstall();
    host.emit('download-progress', progress(0, 0));
    expect(installProgressStore.installing).toBe(true);
    expect(host.callsOf('plugin:dialog|open').length).toBe(1);
    host.release('start_install', { error: '1 chunk(s) failed to download. Restart to resume.\nHTTP 500 for chunk abc' });
    await run;
    expect(installProgressStore.installing).toBe(false);
    expect(installProgressStore.error).toMatch(/^1 chunk\(s\) failed/);
    expect(actionButtonView(false).kind).toBe('install');
  });

  it('draws a burst of progress once a pace and ends on the run\'s last payload', async () => {
    vi.useFakeTimers();
    host.hold('start_install');
    const run = runInstall();
    await flush();
    for (let i = 1; i < 10; i++) host.emit('download-progress', progress(i, 10, { current_file: `Game/${i}.dat` }));
    // Within the pace only the first reached the stores.
    expect(installProgressStore).toMatchObject({ progress: 10, currentFile: 'Game/1.dat' });
    vi.advanceTimersByTime(PROGRESS_PACE_MS);
    expect(installProgressStore).toMatchObject({ progress: 90, currentFile: 'Game/9.dat' });
    host.emit('download-progress', progress(10, 10, { current_file: 'Game/10.dat' }));
    host.emit('download-progress', progress(10, 10, { current_file: 'Game/last.dat' }));
    host.release('start_install', { value: null });
    await run;
    expect(installProgressStore).toMatchObject({ installing: false, progress: 100, currentFile: 'Game/last.dat', error: null });
    expect(statusStore).toMatchObject({ status: 'ready', progress: 100 });
  });

  it('a later verification does not drive the install progress; its repair holds Play and the close for itself', async () => {
    host.on('start_install', (_a, h) => {
      h.emit('download-progress', progress(0, 2));
      h.emit('download-progress', progress(2, 2));
      return null;
    });
    await runInstall();
    expect(installationStore.isInstalled).toBe(true);
    accountStore.isLoggedIn = true;
    serverStore.online = true;
    host.hold('verify_files');
    const verify = runVerify();
    await flush();
    host.emit('download-progress', progress(1, 8));
    host.emit('download-error', { message: 'HTTP 404 for chunk q', file: 'Game/y.dat' });
    expect(installProgressStore).toMatchObject({ installing: false, progress: 100, error: null });
    // Play waits, but for the repair still under way, not for an install.
    expect(isDownloadActive()).toBe(true);
    expect(actionButtonView(false)).toMatchObject({ kind: 'play', disabled: true, title: 'Repairing game files...' });
    expect(verifyStore.progress).toBe(13);
    host.release('verify_files', { error: '1 chunk(s) failed to download. Restart to resume.\nHTTP 404 for chunk q' });
    await verify;
    // Then for the failed repair.
    expect(isDownloadActive()).toBe(false);
    expect(actionButtonView(false)).toMatchObject({ kind: 'play', disabled: true, title: 'Game files need repair' });
  });
});

describe('install status', () => {
  it.each<[string, unknown, boolean, string]>([
    ['found', { installed: true, install_path: '/g', files_verified: true }, true, '/g'],
    ['none', { installed: false, install_path: null, files_verified: false }, false, ''],
    ['empty path', { installed: true, install_path: '', files_verified: true }, false, ''],
  ])('%s', async (_n, reply, installed, path) => {
    host.reply('get_install_status', reply);
    await refreshInstallStatus();
    expect([installationStore.isInstalled, installationStore.installPath]).toEqual([installed, path]);
  });

  it('a failing query marks the game not installed', async () => {
    installationStore.isInstalled = true;
    host.fail('get_install_status', 'boom');
    await refreshInstallStatus();
    expect(installationStore.isInstalled).toBe(false);
  });
});

describe('addon sync', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    installationStore.installPath = '/g';
  });
  it.each<[string, (h: FakeHost) => void, { message: string; error: boolean } | null]>([
    ['nothing new', () => {}, null],
    ['one file', (h) => h.reply('sync_addons', { downloaded: 1, up_to_date: 0, failed: 0 }), { message: 'Addons updated: 1 file downloaded', error: false }],
    ['several files', (h) => h.reply('sync_addons', { downloaded: 3, up_to_date: 0, failed: 0 }), { message: 'Addons updated: 3 files downloaded', error: false }],
    ['some failed', (h) => h.reply('sync_addons', { downloaded: 2, up_to_date: 0, failed: 1 }), { message: 'Addon sync: 1 file failed to download', error: true }],
    ['refresh rejected', (h) => h.fail('refresh_curated_addons', 'API returned 500'), { message: 'Addon sync failed: API returned 500', error: true }],
    ['sync rejected', (h) => h.fail('sync_addons', 'Addons manifest not available'), { message: 'Addon sync failed: Addons manifest not available', error: true }],
  ])('%s', async (_n, setup, toast) => {
    setup(host);
    await runAddonSync();
    expect(addonSyncStore.syncing).toBe(false);
    expect(toastStore.visible ? { message: toastStore.message, error: toastStore.error } : null).toEqual(toast);
    expect(host.callsOf('refresh_curated_addons')).toEqual([{ installPath: '/g' }]);
  });

  it('skips sync_addons when the refresh fails', async () => {
    host.fail('refresh_curated_addons', 'x');
    await runAddonSync();
    expect(host.callsOf('sync_addons')).toEqual([]);
  });
});

describe('game update', () => {
  beforeEach(() => {
    installationStore.isInstalled = true;
    installationStore.installPath = '/g';
  });

  it.each<[string, unknown]>([
    ['no update', { update_available: false, files_to_update: 0, download_size: 0 }],
    ['update of size zero', { update_available: true, files_to_update: 2, download_size: 0 }],
  ])('%s starts no patch and shows nothing', async (_n, info) => {
    host.reply('check_for_game_update', info);
    await runGameUpdateCheck();
    expect(host.callsOf('start_install')).toEqual([]);
    expect(toastStore.visible).toBe(false);
    expect(gameUpdateStore).toMatchObject({ checking: false, patching: false, progress: 0 });
  });

  it('patches with its own listeners and reports success', async () => {
    host.reply('check_for_game_update', { update_available: true, files_to_update: 3, download_size: 5 * 1048576 + 100000 });
    host.hold('start_install');
    const run = runGameUpdateCheck();
    await flush();
    expect(toastStore.message).toBe('Game update: 3 files (5.1 MB)');
    expect(gameUpdateStore.patching).toBe(true);
    host.emit('download-progress', progress(1, 2, { bytes_downloaded: 999, total_bytes: 1000, speed_bps: 2048 }));
    expect(gameUpdateStore).toMatchObject({ progress: 50, speed: '2.0 KB/s' });
    expect(installProgressStore.installing).toBe(false);
    host.release('start_install', { value: null });
    await run;
    expect(gameUpdateStore).toMatchObject({ patching: false, checking: false, progress: 100, patchError: '' });
    expect(toastStore.message).toBe('Game files updated successfully');
    expect(host.callsOf('start_install')).toEqual([{ installPath: '/g' }]);
    expect(host.listenerCount('download-progress')).toBe(0);
  });

  // A patch of 5 chunks (19.8 MB) of a 128 MiB release: the totals in bytes
  // are the release's, the run's own share is its chunks'.
  it('shows the percent of its own run, from 0 at its start to 100 at its end', async () => {
    vi.useFakeTimers();
    const release = 128 * 1048576;
    host.reply('check_for_game_update', { update_available: true, files_to_update: 3, download_size: 19.8e6 });
    host.hold('start_install');
    const run = runGameUpdateCheck();
    await vi.advanceTimersByTimeAsync(0);
    const seen: number[] = [];
    for (let done = 0; done <= 5; done++) {
      shown(progress(done, 5, { bytes_downloaded: done * 4e6, total_bytes: release, speed_bps: 1e6 }));
      seen.push(gameUpdateStore.progress);
      expect(statusBarView()).toMatchObject({ state: 'patch', progress: gameUpdateStore.progress });
    }
    expect(seen).toEqual([0, 20, 40, 60, 80, 100]);
    host.release('start_install', { value: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(await run).toBe('patched');
    expect(gameUpdateStore.progress).toBe(100);
  });

  it('reads below 100 until its last chunk is in, and 0 when its run has none', async () => {
    vi.useFakeTimers();
    host.reply('check_for_game_update', { update_available: true, files_to_update: 1, download_size: 10 });
    host.hold('start_install');
    const run = runGameUpdateCheck();
    await vi.advanceTimersByTimeAsync(0);
    shown(progress(0, 0));
    expect(gameUpdateStore.progress).toBe(0);
    shown(progress(199, 200));
    expect(gameUpdateStore.progress).toBe(99);
    host.release('start_install', { value: null });
    await vi.advanceTimersByTimeAsync(0);
    await run;
  });

  it.each<[string, Record<string, unknown>, string, string]>([
    ['file in use', { message: 'The process cannot access the file because it is being used by another process. (os error 32)', file: 'Game/pol/ffxi.dll' }, 'ffxi.dll is in use — close the game and restart the launcher to update.', 'Update failed: ffxi.dll is in use. Close the game first, then restart the launcher.'],
    ['file in use, no file', { message: 'x (os error 32)', file: '' }, 'a file is in use — close the game and restart the launcher to update.', 'Update failed: a file is in use. Close the game first, then restart the launcher.'],
    ['other error', { message: 'HTTP 500 for chunk z', file: 'Game/a' }, 'HTTP 500 for chunk z', 'Update failed: HTTP 500 for chunk z'],
  ])('patch error event: %s', async (_n, payload, patchError, toast) => {
    host.reply('check_for_game_update', { update_available: true, files_to_update: 1, download_size: 10 });
    host.hold('start_install');
    const run = runGameUpdateCheck();
    await flush();
    host.emit('download-error', payload);
    await flush();
    expect(gameUpdateStore.patchError).toBe(patchError);
    expect(toastStore.message).toBe(toast);
    expect(host.listenerCount('download-error')).toBe(0);
    host.release('start_install', { error: '1 chunk(s) failed to download. Restart to resume.\nq' });
    await expect(run).rejects.toBe('1 chunk(s) failed to download. Restart to resume.\nq');
    expect(gameUpdateStore.patchError).toBe('1 chunk(s) failed to download. Restart to resume.\nq');
    expect(toastStore).toMatchObject({ message: 'Game update failed: 1 chunk(s) failed to download. Restart to resume.\nq', error: true });
    expect(gameUpdateStore).toMatchObject({ patching: false, checking: false });
  });

  it('a failed check is reported and passed on', async () => {
    host.fail('check_for_game_update', 'Manifest signature verification failed');
    await expect(runGameUpdateCheck()).rejects.toBe('Manifest signature verification failed');
    expect(toastStore.message).toBe('Game update check failed: Manifest signature verification failed');
    expect(gameUpdateStore.checking).toBe(false);
  });

  it('does nothing when not installed or while patching, and says so', async () => {
    gameUpdateStore.patching = true;
    expect(await runGameUpdateCheck()).toBe('busy');
    gameUpdateStore.patching = false;
    installationStore.isInstalled = false;
    expect(await runGameUpdateCheck()).toBe('not-installed');
    expect(host.callsOf('check_for_game_update')).toEqual([]);
  });

  it('two checks that both find an update patch once; the later one finds the download running', async () => {
    const update = { value: { update_available: true, files_to_update: 1, download_size: 10 } };
    host.hold('check_for_game_update');
    host.hold('start_install');
    const first = runGameUpdateCheck();
    const second = runGameUpdateCheck();
    await flush();
    host.release('check_for_game_update', update);
    await flush();
    host.release('check_for_game_update', update);
    expect(await second).toBe('busy');
    expect(gameUpdateStore.patching).toBe(true);
    expect(host.callsOf('start_install').length).toBe(1);
    host.release('start_install', { value: null });
    expect(await first).toBe('patched');
    expect(gameUpdateStore.patching).toBe(false);
  });

  it('a check during a verification starts no patch and shows no failure', async () => {
    host.hold('verify_files');
    const verify = runVerify();
    await flush();
    host.reply('check_for_game_update', { update_available: true, files_to_update: 1, download_size: 9 });
    expect(await runGameUpdateCheck()).toBe('busy');
    expect(host.callsOf('start_install')).toEqual([]);
    expect(toastStore.visible).toBe(false);
    expect(gameUpdateStore).toMatchObject({ checking: false, patching: false, patchError: '' });
    host.release('verify_files', { value: null });
    await verify;
    expect(await runGameUpdateCheck()).toBe('patched');
  });

  it('tells an up-to-date installation from a patched one', async () => {
    expect(await runGameUpdateCheck()).toBe('up-to-date');
    host.reply('check_for_game_update', { update_available: true, files_to_update: 0, download_size: 0 });
    expect(await runGameUpdateCheck()).toBe('up-to-date');
    host.reply('check_for_game_update', { update_available: true, files_to_update: 1, download_size: 9 });
    expect(await runGameUpdateCheck()).toBe('patched');
  });
});

// The service goes down and comes back: the status bar calls the game ready
// only while Play would start it, and an update that failed meanwhile is
// checked again as soon as the service answers, its error gone once a check
// succeeds.
describe('the service down and back', () => {
  const UNREACHABLE = 'Failed to fetch manifest: cannot reach the Corvantis service; check your internet connection';
  beforeEach(async () => {
    installationStore.isInstalled = true;
    installationStore.installPath = '/g';
    accountStore.isLoggedIn = true;
    await refreshServerStatus();
  });

  it('shows no ready state while the service is out of reach', async () => {
    expect(statusBarView()).toMatchObject({ state: 'normal', dot: 'green', text: 'Game is ready to play' });
    host.fail('get_server_status', 'down');
    await refreshServerStatus();
    expect(playBlockReason()).toBe('Server is offline');
    expect(statusBarView()).toMatchObject({ state: 'normal', dot: 'red', text: 'Server unreachable', tone: 'red' });
  });

  it('clears a failed update\'s error once the service answers and a check succeeds', async () => {
    // The check found an update; the service went before its download could begin.
    host.reply('check_for_game_update', { update_available: true, files_to_update: 1, download_size: 10 });
    host.fail('start_install', UNREACHABLE);
    periodicTick();
    await flush();
    expect(statusBarView()).toMatchObject({ state: 'patch-error', text: UNREACHABLE, retry: 'patch' });
    host.fail('get_server_status', 'down');
    await refreshServerStatus();
    const checks = () => host.callsOf('check_for_game_update').length;
    expect(checks()).toBe(1);

    // Back, with the files current by now: the error goes without Retry.
    host.reply('get_server_status', { online: true, playerCount: 3, version: 'live' });
    host.reply('check_for_game_update', { update_available: false, files_to_update: 0, download_size: 0 });
    await refreshServerStatus();
    await flush();
    expect(checks()).toBe(2);
    expect(gameUpdateStore.patchError).toBe('');
    expect(statusBarView()).toMatchObject({ state: 'normal', text: 'Game is ready to play' });
    // A status that stays up asks nothing more.
    await refreshServerStatus();
    await flush();
    expect(checks()).toBe(2);
  });

  it('a later check that succeeds clears a failed one\'s error, also without an outage', async () => {
    host.reply('check_for_game_update', { update_available: true, files_to_update: 1, download_size: 10 });
    host.fail('start_install', UNREACHABLE);
    await expect(runGameUpdateCheck()).rejects.toBe(UNREACHABLE);
    expect(gameUpdateStore.patchError).toBe(UNREACHABLE);
    host.reply('start_install', null);
    periodicTick();
    await flush();
    expect(gameUpdateStore.patchError).toBe('');
    expect(statusBarView()).toMatchObject({ state: 'normal', text: 'Game is ready to play' });
  });
});

describe('verify', () => {
  it('reports success and progress', async () => {
    host.hold('verify_files');
    const run = runVerify();
    await flush();
    host.emit('download-progress', progress(3, 4));
    expect(verifyStore).toMatchObject({ verifying: true, progress: 75 });
    host.release('verify_files', { value: { repaired_files: 1 } });
    await run;
    expect(verifyStore).toMatchObject({ verifying: false, result: 'Files verified — 1 file repaired' });
    expect(host.listenerCount('download-progress')).toBe(0);
  });

  // The count is the launcher's answer, whatever events reached the page: a
  // page that lagged may have had most of them left out.
  it.each<[string, number, string[], unknown, string]>([
    ['nothing to repair', 0, [], { repaired_files: 0 }, 'Files verified — all OK'],
    ['one file, every event received', 2, ['Game/a.dat', 'Game/a.dat'], { repaired_files: 1 }, 'Files verified — 1 file repaired'],
    ['two files', 3, ['Game/a.dat', 'Game/b.dat', 'Game/b.dat'], { repaired_files: 2 }, 'Files verified — 2 files repaired'],
    ['22,000 files, of whose events the page got the last', 22000, ['Game/z.dat'], { repaired_files: 22000 }, 'Files verified — 22,000 files repaired'],
    ['an answer without a count', 1, ['Game/a.dat'], null, 'Files verified — all OK'],
  ])('says how many files it repaired: %s', async (_n, total, files, answer, want) => {
    host.hold('verify_files');
    const run = runVerify();
    await flush();
    files.forEach((f, i) => host.emit('download-progress', progress(total - files.length + i + 1, total, { current_file: f })));
    host.release('verify_files', { value: answer });
    await run;
    expect(verifyStore).toMatchObject({ verifying: false, result: want, failed: false });
  });

  it('shows how far its hashing has got, then its repair, in the status bar as an install does', async () => {
    vi.useFakeTimers();
    host.hold('verify_files');
    const run = runVerify();
    await flush();
    shown(progress(0, 8, { phase: 'checking', current_file: '' }));
    expect(statusBarView()).toMatchObject({ state: 'verifying', text: 'Verifying game files...', progress: 0, details: [] });
    shown(progress(6, 8, { phase: 'checking', speed_bps: 3 * 1048576, eta_seconds: 2, current_file: 'Game/ROM/a.dat' }));
    expect(statusBarView()).toMatchObject({
      state: 'verifying',
      text: 'Verifying game files...',
      progress: 75,
      details: ['3.0 MB/s', 'ETA: 2s'],
      file: 'Game/ROM/a.dat',
    });
    // The repair's own events, from 0; the files hashed were not repaired.
    shown(progress(0, 4, { current_file: 'Game/ROM/b.dat' }));
    expect(statusBarView()).toMatchObject({ text: 'Repairing game files...', progress: 0, details: [] });
    shown(progress(1, 4, { speed_bps: 1536, eta_seconds: 42, current_file: 'Game/ROM/b.dat' }));
    expect(statusBarView()).toMatchObject({
      state: 'verifying',
      text: 'Repairing game files...',
      progress: 25,
      details: ['1.5 KB/s', 'ETA: 42s'],
      file: 'Game/ROM/b.dat',
    });
    host.release('verify_files', { value: { repaired_files: 1 } });
    await run;
    expect(verifyStore.result).toBe('Files verified — 1 file repaired');
  });

  it('a failed repair leaves the game not ready, with Retry, until a run succeeds', async () => {
    installationStore.isInstalled = true;
    accountStore.isLoggedIn = true;
    serverStore.online = true;
    host.fail('verify_files', '1 chunk(s) failed to download. Restart to resume.\nHTTP 503');
    await runVerify();
    expect(verifyStore.failed).toBe(true);
    expect(statusBarView()).toMatchObject({ state: 'verify-error', dot: 'red', retry: 'verify' });
    expect(statusBarView().text).toMatch(/^Verification failed: 1 chunk\(s\) failed/);
    expect(playBlockReason()).toBe('Game files need repair');
    expect(canPlay()).toBe(false);

    host.reply('verify_files', null);
    await runVerify();
    expect(verifyStore.failed).toBe(false);
    expect(statusBarView()).toMatchObject({ state: 'normal', text: 'Game is ready to play' });
    expect(canPlay()).toBe(true);
  });

  it('an error event shows at once but keeps Verify busy until the command ends', async () => {
    host.hold('verify_files');
    const run = runVerify();
    await flush();
    host.emit('download-error', { message: 'HTTP 500 for chunk z', file: 'a' });
    expect(verifyStore).toMatchObject({ verifying: true, result: 'Error: HTTP 500 for chunk z' });
    await runVerify();
    expect(host.callsOf('verify_files').length).toBe(1);
    host.release('verify_files', { error: 'No Corvantis installation found. Please run the installer first.' });
    await run;
    expect(verifyStore).toMatchObject({ verifying: false, result: 'Verification failed: No Corvantis installation found. Please run the installer first.' });
  });
});

describe('the failed-verify state', () => {
  beforeEach(() => {
    installationStore.isInstalled = true;
    installationStore.installPath = '/games/Corvantis';
  });

  // Only a run that could not repair leaves the files known to be damaged.
  it.each<[string, string, boolean]>([
    ['another run holds the installation', 'Another install or verify is already running for this installation', false],
    ['no installation', 'No Corvantis installation found. Please run the installer first.', false],
    ['no manifest', 'Failed to fetch manifest: timeout', false],
    ['chunks failed', '2 chunk(s) failed to download. Restart to resume.\nHTTP 503', true],
  ])('%s', async (_n, error, failed) => {
    host.fail('verify_files', error);
    await runVerify();
    expect(verifyStore.result).toBe(`Verification failed: ${error}`);
    expect(verifyStore.failed).toBe(failed);
  });

  it('a successful install clears it', async () => {
    verifyStore.failed = true;
    await runInstall();
    expect(verifyStore.failed).toBe(false);
    expect(playBlockReason()).not.toBe('Game files need repair');
  });

  it('Verify does not start while an install or a patch runs', async () => {
    host.hold('start_install');
    const install = runInstall();
    await flush();
    expect(verifyBlockReason()).toBe('Installation in progress...');
    await runVerify();
    expect(host.callsOf('verify_files')).toEqual([]);
    expect(verifyStore.failed).toBe(false);
    host.release('start_install', { value: null });
    await install;
    expect(verifyBlockReason()).toBeNull();

    host.reply('check_for_game_update', { update_available: true, files_to_update: 1, download_size: 10 });
    const patch = runGameUpdateCheck();
    await flush();
    expect(verifyBlockReason()).toBe('Applying game patch...');
    host.release('start_install', { value: null });
    await patch;
    expect(verifyBlockReason()).toBeNull();
  });
});

describe('launch', () => {
  it('passes the credentials, no addon states and the pending update', async () => {
    installationStore.installPath = '/g';
    launcherUpdateStore.updateAvailable = true;
    expect(await performLaunch()).toBeNull();
    expect(host.callsOf('launch_and_exit')).toEqual([
      { installPath: '/g', loader: 'ashita', username: 'player', password: 'secret', addonStates: [], updatePending: true },
    ]);
  });

  it.each<[string, (h: FakeHost) => void, string]>([
    ['no credentials', (h) => h.fail('get_game_credentials', 'No user logged in'), 'No user logged in'],
    ['launch refused', (h) => h.fail('launch_and_exit', 'Watcher binary not found at: /x'), 'Watcher binary not found at: /x'],
  ])('%s', async (_n, setup, want) => {
    setup(host);
    expect(await performLaunch()).toBe(want);
  });
});

describe('toast', () => {
  it('has one slot: the second replaces the first for its own duration', () => {
    vi.useFakeTimers();
    showToast('first', false, 5000);
    vi.advanceTimersByTime(4000);
    showToast('second', true, 8000);
    vi.advanceTimersByTime(2000);
    expect(toastStore).toMatchObject({ message: 'second', error: true, visible: true });
    vi.advanceTimersByTime(5999);
    expect(toastStore.visible).toBe(true);
    vi.advanceTimersByTime(1);
    expect(toastStore.visible).toBe(false);
    showToast('default');
    vi.advanceTimersByTime(5999);
    expect(toastStore.visible).toBe(true);
    vi.advanceTimersByTime(1);
    expect(toastStore.visible).toBe(false);
  });
});

describe('start-up and periodic checks', () => {
  it('starts P2P only after a patch found at start has finished', async () => {
    host.reply('get_install_status', { installed: true, install_path: '/g', files_verified: true });
    host.reply('check_for_game_update', { update_available: true, files_to_update: 1, download_size: 10 });
    host.reply('get_settings', { installPath: '/g', p2pEnabled: true, uploadLimit: 8 });
    host.reply('api_get_public', [{ id: 1, title: 'Hello' }]);
    host.hold('start_install');
    const run = runStartup();
    await flush();
    expect(statusStore.launcherVersion).toBe('1.4.2');
    expect(gameUpdateStore.patching).toBe(true);
    expect(host.callsOf('start_p2p')).toEqual([]);
    host.release('start_install', { value: null });
    await run;
    expect(host.callsOf('start_p2p')).toEqual([{ installPath: '/g', uploadLimit: 8 }]);
    expect(host.callsOf('get_settings')).toEqual([{ installPath: '/g' }]);
    expect(newsStore.items).toEqual([{ id: 1, title: 'Hello' }]);
    expect(host.callsOf('api_get_public')).toEqual([{ path: '/news?type=news' }, { path: '/news?type=patch_notes' }]);
    expect(serverStore).toMatchObject({ online: true, playerCount: 1234 });
    const calls = host.calls.map((c) => c.cmd);
    expect(calls.indexOf('sync_addons')).toBeLessThan(calls.indexOf('check_for_game_update'));
  });

  it('shows an unknown version when the host cannot tell', async () => {
    host.fail('plugin:app|version', 'Command plugin:app|version not allowed by ACL');
    await runStartup();
    expect(statusStore.launcherVersion).toBe('?.?.?');
    expect(host.callsOf('start_p2p')).toEqual([]);
  });

  it('a periodic tick skips work already under way', async () => {
    installationStore.isInstalled = true;
    installationStore.installPath = '/g';
    launcherUpdateStore.downloading = true;
    addonSyncStore.syncing = true;
    periodicTick();
    await flush();
    expect(host.callsOf('check_launcher_update')).toEqual([]);
    expect(host.callsOf('refresh_curated_addons')).toEqual([]);
    expect(host.callsOf('get_server_status').length).toBe(1);
    launcherUpdateStore.downloading = false;
    addonSyncStore.syncing = false;
    periodicTick();
    await flush();
    expect(host.callsOf('check_launcher_update').length).toBe(1);
    expect(host.callsOf('sync_addons').length).toBe(1);
    expect(host.callsOf('check_for_game_update').length).toBe(1);
  });

  it('a failed news refresh keeps the news shown; a failed first load shows none', async () => {
    host.fail('api_get_public', 'Network error on /news?type=news: refused');
    await loadNews();
    expect(newsStore).toMatchObject({ items: [], loading: false });
    host.reply('api_get_public', [{ id: 1, title: 'Hello' }]);
    await loadNews();
    host.fail('api_get_public', 'Network error on /news?type=news: refused');
    await loadNews();
    expect(newsStore).toMatchObject({ items: [{ id: 1, title: 'Hello' }], loading: false });
    host.reply('api_get_public', []);
    await loadNews();
    expect(newsStore.items).toEqual([]);
  });

  it('fires every 60 seconds once started', async () => {
    vi.useFakeTimers();
    await runStartup();
    const before = host.callsOf('get_server_status').length;
    vi.advanceTimersByTime(60_000);
    await flush();
    expect(host.callsOf('get_server_status').length).toBe(before + 1);
    vi.advanceTimersByTime(120_000);
    await flush();
    expect(host.callsOf('get_server_status').length).toBe(before + 3);
  });
});

describe('page wrappers', () => {
  it.each<[string | undefined, unknown]>([
    [undefined, null],
    ['', null],
    ['/g', '/g'],
  ])('loadGameSettings(%j) sends %j', async (path, sent) => {
    await loadGameSettings(path);
    expect(host.callsOf('get_settings')).toEqual([{ installPath: sent }]);
  });
});
