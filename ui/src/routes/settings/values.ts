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

/**
 * The Upload Limit slider: a limit from 1 to 125 Mbit/s, and past the
 * highest one a last position for no limit at all, which is stored as 0
 * (what the launcher's limiter reads as none).
 */
export const UPLOAD_LIMIT = { min: 1, max: 125 };
export const NO_LIMIT = 'No limit';
const NO_LIMIT_POSITION = UPLOAD_LIMIT.max + 1;

/** The slider's range, its no-limit position included. */
export const UPLOAD_SLIDER = { min: UPLOAD_LIMIT.min, max: NO_LIMIT_POSITION };

/**
 * Where the Upload Limit slider stands for a stored limit: 0 at the
 * no-limit position, any other limit held to 1..125, so that the slider and
 * the text beside it never disagree.
 */
export function uploadLimitPosition(stored: unknown): number {
  if (stored === 0) return NO_LIMIT_POSITION;
  const n = Math.round(Number(stored));
  return Number.isFinite(n) ? Math.min(UPLOAD_LIMIT.max, Math.max(UPLOAD_LIMIT.min, n)) : UPLOAD_LIMIT.min;
}

/** The limit a slider position stores. */
export const uploadLimitValue = (position: number) => (position >= NO_LIMIT_POSITION ? 0 : position);

/** What the slider shows beside it, and reads out, at a position. */
export const uploadLimitLabel = (position: number) => (position >= NO_LIMIT_POSITION ? NO_LIMIT : String(position));

export const CONSOLE_KEYS = ['Tilde', 'F12', 'Insert', 'Pause', 'ScrollLock'];
export const LANGUAGES = ['English', 'Japanese'];

export const WINDOW_MODES: Choice<string>[] = [
  { value: 'Fullscreen', label: 'Fullscreen' },
  { value: 'Windowed', label: 'Windowed' },
  { value: 'Borderless', label: 'Borderless Window' },
];

/** A number field of the page: the setting it edits and the values it can hold. */
export interface NumberField {
  key: string;
  /** What the field is, as a sentence names it. */
  name: string;
  min: number;
  max: number;
  /** Of the values, in a sentence. */
  unit: string;
}

// Pixels of the game's window and of its two render resolutions: at least
// one, and no more than the largest surface a graphics card draws (16,384).
const PIXELS = { min: 1, max: 16384, unit: 'pixels' };

export const NUMBER_FIELDS: NumberField[] = [
  { key: 'windowWidth', name: 'window width', ...PIXELS },
  { key: 'windowHeight', name: 'window height', ...PIXELS },
  { key: 'bgResW', name: 'background width', ...PIXELS },
  { key: 'bgResH', name: 'background height', ...PIXELS },
  { key: 'menuResW', name: 'menu width', ...PIXELS },
  { key: 'menuResH', name: 'menu height', ...PIXELS },
];

/**
 * What is wrong with a number field's value, in the player's words, or null
 * when the launcher can store it. An empty field holds null.
 */
export function numberFieldProblem(field: NumberField, value: unknown): string | null {
  const range = `from ${field.min.toLocaleString()} to ${field.max.toLocaleString()}`;
  if (value === null || value === undefined || value === '') return `Enter a whole number ${range} as the ${field.name}.`;
  if (typeof value !== 'number' || !Number.isInteger(value)) return `The ${field.name} must be a whole number ${range}.`;
  if (value < field.min || value > field.max) return `The ${field.name} can be ${range} ${field.unit}.`;
  return null;
}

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
