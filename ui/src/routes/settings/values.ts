// What the Settings page's controls show and store: value tables of the
// sliders, the lists, the resolution presets, the page's initial record and
// the P2P box's figures.
import type { GameSettings } from '../../lib/state/commands';

export interface Choice<T> {
  value: T;
  label: string;
}

export const TEXTURES: Choice<string>[] = [
  { value: 'Low', label: 'Normal' },
  { value: 'Standard', label: 'High' },
  { value: 'High', label: 'Very High' },
];

export const FONTS: Choice<string>[] = [
  { value: 'Compressed', label: 'Normal' },
  { value: 'Uncompressed', label: 'High' },
  { value: 'HighQuality', label: 'Very High' },
];

export const MIP_MAPPING: Choice<string>[] = ['Default', 'None', 'Bilinear', 'Trilinear', 'Anisotropic'].map((v) => ({
  value: v,
  label: v,
}));

export const ENV_ANIMATION: Choice<number>[] = [
  { value: 0, label: 'Off' },
  { value: 1, label: 'On' },
  { value: 2, label: 'Smooth' },
];

/** The Upload Limit slider's range, in Mbit/s. */
export const UPLOAD_LIMIT = { min: 1, max: 125 };

/**
 * Where the Upload Limit slider stands, and the number beside it: the stored
 * limit held to the slider's range, so that the two never disagree (a stored
 * 0 shows as the slider's 1).
 */
export function uploadLimitPosition(stored: unknown): number {
  const n = Math.round(Number(stored));
  return Number.isFinite(n) ? Math.min(UPLOAD_LIMIT.max, Math.max(UPLOAD_LIMIT.min, n)) : UPLOAD_LIMIT.min;
}

export const CONSOLE_KEYS = ['Tilde', 'F12', 'Insert', 'Pause', 'ScrollLock'];
export const LANGUAGES = ['English', 'Japanese'];

export const WINDOW_MODES: Choice<string>[] = [
  { value: 'Fullscreen', label: 'Fullscreen' },
  { value: 'Windowed', label: 'Windowed' },
  { value: 'Borderless', label: 'Borderless Window' },
];

/** Index of a stored value in its slider's table; a value the table lacks leaves the slider at its start. */
export function positionOf<T>(table: Choice<T>[], value: unknown): number {
  return Math.max(0, table.findIndex((c) => c.value === value));
}

/** Gamma is stored as 0..100 with 50 neutral; the slider runs -50..50 and reads -1.0..1.0. */
export const gammaPosition = (gamma: unknown) => (typeof gamma === 'number' ? gamma : 50) - 50;
export const gammaValue = (position: number) => position + 50;
export const gammaLabel = (position: number) => {
  const label = (position / 50).toFixed(1);
  return label === '-0.0' ? '0.0' : label;
};

export interface Preset {
  label: string;
  width: number;
  height: number;
}

export const RESOLUTIONS: Preset[] = [
  [1024, 768],
  [1280, 720],
  [1280, 1024],
  [1366, 768],
  [1600, 900],
  [1920, 1080],
  [2560, 1440],
  [3840, 2160],
].map(([width, height]) => ({ label: `${width} x ${height}`, width, height }));

export const CUSTOM = 'Custom';

/** The first preset of this size, else "Custom". */
export function currentPreset(width: unknown, height: unknown): string {
  return RESOLUTIONS.find((p) => p.width === width && p.height === height)?.label ?? CUSTOM;
}

/** The resolution list: the presets, and "Custom" at the end while it is the current one. */
export function presetChoices(width: unknown, height: unknown): string[] {
  const labels = RESOLUTIONS.map((p) => p.label);
  return currentPreset(width, height) === CUSTOM ? [...labels, CUSTOM] : labels;
}

/** Shown until the launcher's own record arrives, and kept when it does not. */
export function initialSettings(): GameSettings {
  return {
    installPath: '',
    mipMapping: 'Default',
    windowWidth: 1920,
    windowHeight: 1080,
    bgResW: 2048,
    bgResH: 2048,
    sound: true,
    envAnimation: 1,
    consoleKey: 'Tilde',
    screenshotToScreenRes: false,
    gamma: 50,
    bumpMapping: true,
    textures: 'High',
    mapCompression: true,
    hardwareMouse: true,
    maxSounds: 20,
    windowMode: 'Windowed',
    fonts: 'Uncompressed',
    menuResW: 1024,
    menuResH: 1024,
    graphicsStabilization: true,
    maintainAspectRatio: true,
    p2pEnabled: false,
    uploadLimit: 0,
    language: 'English',
    openingMovie: false,
    gamepadEnabled: false,
    xinput: false,
    forceFeedback: false,
    pivotOverlays: {},
  };
}

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

/** The P2P box's byte counts: two decimals once they reach gigabytes. */
export function formatBytes(n: number): string {
  if (n < KB) return `${n} B`;
  if (n < MB) return `${(n / KB).toFixed(1)} KB`;
  if (n < GB) return `${(n / MB).toFixed(1)} MB`;
  return `${(n / GB).toFixed(2)} GB`;
}

/** Where the game keeps its gamepad tool, under an installation folder. */
export function gamepadToolPath(installPath: string): string {
  return `${installPath}\\Game\\SquareEnix\\FINAL FANTASY XI\\ToolsUS\\FFXiPadConfig.exe`;
}
