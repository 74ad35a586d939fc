// The Settings page's state and actions, apart from its markup: the settings
// record and its saves, the P2P switch and status poll, the gamepad tool and
// the troubleshooting buttons.
import {
  callCommand,
  loadGameSettings,
  openFolder,
  saveGameSettings,
  type GameSettings,
  type P2pStatus,
} from '../../lib/state/commands';
import { runVerify } from '../../lib/state/flows/install';
import { runGameUpdateCheck } from '../../lib/state/flows/update';
import { errorText } from '../../lib/state/format';
import { installationStore } from '../../lib/state/stores.svelte';
import { appLogDir, pickFolder } from '../../lib/shell/platform';
import {
  FONTS,
  MIP_MAPPING,
  NUMBER_FIELDS,
  TEXTURES,
  gammaPosition,
  gamepadToolPath,
  initialSettings,
  numberFieldProblem,
  positionOf,
} from './values';

export type SettingsTab = 'general' | 'graphics' | 'pivot' | 'misc';

export const STATUS_POLL_MS = 5000;
export const TOAST_MS = 4000;
// Typing a folder name asks for the gamepad tool once the typing pauses.
export const TOOL_CHECK_DELAY_MS = 400;

export class SettingsPage {
  tab = $state<SettingsTab>('general');
  settings = $state<GameSettings>(initialSettings());
  gammaPos = $state(0);
  texturesPos = $state(1);
  fontsPos = $state(1);
  mipPos = $state(0);
  gamepadToolFound = $state(false);
  p2p = $state<P2pStatus | null>(null);
  toast = $state<{ text: string; error: boolean } | null>(null);
  /** The number fields that hold what the launcher cannot store, each with what is wrong. */
  problems = $state<Record<string, string>>({});

  private toastTimer: ReturnType<typeof setTimeout> | null = null;
  private pollTimer: ReturnType<typeof setInterval> | null = null;
  private toolTimer: ReturnType<typeof setTimeout> | null = null;
  private toolCheck = 0;
  private checkedPath: string | null = null;
  private stopped = false;

  /** Entering the page: the status poll starts, then the settings load. */
  start(): void {
    void this.pollP2p();
    this.pollTimer = setInterval(() => void this.pollP2p(), STATUS_POLL_MS);
    void this.load();
  }

  /** Leaving the page: its timers end; replies still on their way change nothing shown. */
  stop(): void {
    this.stopped = true;
    if (this.pollTimer) clearInterval(this.pollTimer);
    if (this.toastTimer) clearTimeout(this.toastTimer);
    if (this.toolTimer) clearTimeout(this.toolTimer);
    this.pollTimer = this.toastTimer = this.toolTimer = null;
  }

  showToast(text: string, error = false): void {
    if (this.toastTimer) clearTimeout(this.toastTimer);
    this.toast = { text, error };
    this.toastTimer = setTimeout(() => {
      this.toast = null;
      this.toastTimer = null;
    }, TOAST_MS);
  }

  async load(): Promise<void> {
    let loaded: GameSettings;
    try {
      loaded = await loadGameSettings(installationStore.installPath);
    } catch {
      return;
    }
    if (this.stopped || !loaded || typeof loaded !== 'object') return;
    this.replace(loaded);
    if (typeof loaded.installPath === 'string' && loaded.installPath !== '') {
      installationStore.installPath = loaded.installPath;
    }
    this.texturesPos = positionOf(TEXTURES, loaded.textures);
    this.fontsPos = positionOf(FONTS, loaded.fonts);
    this.mipPos = positionOf(MIP_MAPPING, loaded.mipMapping);
  }

  private replace(record: GameSettings): void {
    this.settings = record;
    this.gammaPos = gammaPosition(record.gamma);
    this.installPathChanged();
  }

  /**
   * Saves the whole record as it stands; false when the launcher refused it,
   * or when a number field holds what it cannot store: then nothing is sent,
   * the field is marked and the page says what is wrong (a save sends every
   * field, so the others wait until it is put right).
   */
  async save(): Promise<boolean> {
    const problems: Record<string, string> = {};
    for (const field of NUMBER_FIELDS) {
      const problem = numberFieldProblem(field, this.settings[field.key]);
      if (problem !== null) problems[field.key] = problem;
    }
    this.problems = problems;
    const first = Object.values(problems)[0];
    if (first !== undefined) {
      this.showToast(`Settings not saved. ${first}`, true);
      return false;
    }
    try {
      await saveGameSettings($state.snapshot(this.settings) as GameSettings, installationStore.selectedLoader);
      return true;
    } catch (e) {
      this.showToast(`Save error: ${errorText(e)}`, true);
      return false;
    }
  }

  /** A typed value: the record follows each keystroke; an empty number field holds null. */
  edit(key: string, value: unknown): void {
    this.settings[key] = value;
    if (key === 'installPath') this.installPathChanged();
    this.recheck(key);
  }

  /** A marked field loses its mark as soon as it holds a value it can. */
  recheck(key: string): void {
    if (!Object.hasOwn(this.problems, key)) return;
    const field = NUMBER_FIELDS.find((f) => f.key === key);
    if (field && numberFieldProblem(field, this.settings[key]) === null) {
      const { [key]: _fixed, ...rest } = this.problems;
      this.problems = rest;
    }
  }

  /** Sets one key and saves: toggles, lists and the window-mode rows. */
  set(key: string, value: unknown): Promise<boolean> {
    this.edit(key, value);
    return this.save();
  }

  /** One switch per overlay folder the launcher found; the page adds and removes none. */
  get overlays(): Record<string, boolean> {
    const o = this.settings.pivotOverlays;
    return typeof o === 'object' && o !== null ? (o as Record<string, boolean>) : {};
  }

  flipOverlay(name: string): Promise<boolean> {
    const o = this.overlays;
    o[name] = !o[name];
    return this.save();
  }

  // ------------------------------------------------------------ gamepad tool

  /**
   * The record's folder changed: the tool counts as missing at once, and is
   * looked for once the folder stops changing; an answer about a folder
   * typed over since is dropped.
   */
  installPathChanged(): void {
    const path = this.settings.installPath;
    if (path === this.checkedPath) return;
    this.checkedPath = path;
    if (this.toolTimer) clearTimeout(this.toolTimer);
    this.toolTimer = null;
    const check = ++this.toolCheck;
    this.gamepadToolFound = false;
    if (typeof path !== 'string' || path === '') return;
    this.toolTimer = setTimeout(async () => {
      this.toolTimer = null;
      let found = false;
      try {
        found = (await callCommand('check_file_exists', { path: gamepadToolPath(path) })) === true;
      } catch {
        // Not found, as far as the page can tell.
      }
      if (check === this.toolCheck && !this.stopped) this.gamepadToolFound = found;
    }, TOOL_CHECK_DELAY_MS);
  }

  async configureGamepad(): Promise<void> {
    const installPath = this.settings.installPath;
    try {
      await callCommand('run_executable', { path: gamepadToolPath(installPath) });
      try {
        await callCommand('sync_gamepad_from_registry', { installPath });
      } catch (e) {
        console.warn('Gamepad registry sync skipped:', e);
      }
      const reloaded = await loadGameSettings(installationStore.installPath);
      if (reloaded && typeof reloaded === 'object' && !this.stopped) this.replace(reloaded);
    } catch (e) {
      this.showToast(`Gamepad config error: ${errorText(e)}`, true);
    }
  }

  async browse(): Promise<void> {
    let picked: unknown;
    try {
      picked = await pickFolder('Select FFXI Install Path');
    } catch {
      return;
    }
    const folder = Array.isArray(picked) ? picked[0] : picked;
    if (typeof folder !== 'string' || folder === '') return;
    await this.set('installPath', folder);
  }

  // ------------------------------------------------------------ P2P

  async pollP2p(): Promise<void> {
    let status: P2pStatus | null;
    try {
      status = await callCommand('get_p2p_status');
    } catch {
      status = null;
    }
    if (!this.stopped) this.p2p = status && typeof status === 'object' ? status : null;
  }

  /**
   * The switch is saved first; a service that does not start puts it back
   * off, so that the next start of the launcher does not try again.
   */
  async setP2p(enabled: boolean): Promise<void> {
    this.settings.p2pEnabled = enabled;
    const saved = await this.save();
    try {
      if (enabled) {
        await callCommand('start_p2p', { installPath: this.settings.installPath, uploadLimit: this.settings.uploadLimit });
      } else {
        await callCommand('stop_p2p');
      }
    } catch (e) {
      this.showToast(`P2P toggle error: ${errorText(e)}`, true);
      if (enabled) {
        this.settings.p2pEnabled = false;
        if (saved) await this.save();
      }
      return;
    }
    await this.pollP2p();
  }

  // ------------------------------------------------------------ troubleshooting

  openInstallFolder(): void {
    const path = this.settings.installPath;
    if (path === '') return;
    openFolder(path).catch(() => {});
  }

  /** The launcher's own log folder, wherever the game is installed. */
  async openLogFolder(): Promise<void> {
    try {
      await openFolder(await appLogDir());
    } catch {
      // Nothing to show.
    }
  }

  async reapplyPatch(): Promise<void> {
    this.showToast('Checking for updates...');
    let outcome;
    try {
      outcome = await runGameUpdateCheck();
    } catch (e) {
      this.showToast(`Patch failed: ${errorText(e)}`, true);
      return;
    }
    if (outcome === 'not-installed') {
      this.showToast('Nothing to re-apply: the game is not installed', true);
      return;
    }
    if (outcome === 'busy') {
      this.showToast('A game download is already running');
      return;
    }
    const installPath = installationStore.installPath;
    if (installPath !== '') {
      try {
        await callCommand('sync_addons', { installPath });
      } catch (e) {
        this.showToast(`Patch failed: ${errorText(e)}`, true);
        return;
      }
    }
    this.showToast(outcome === 'patched' ? 'Patch applied successfully' : 'Game files are already up to date');
  }

  verify(): void {
    void runVerify();
  }
}
