const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

/** Download speed of the install and patch progress. */
export function formatSpeed(bytesPerSecond: number): string {
  if (!(bytesPerSecond > 0)) return '';
  if (bytesPerSecond >= MB) return `${(bytesPerSecond / MB).toFixed(1)} MB/s`;
  if (bytesPerSecond >= KB) return `${(bytesPerSecond / KB).toFixed(1)} KB/s`;
  return `${Math.round(bytesPerSecond)} B/s`;
}

export function formatEta(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return '';
  const m = Math.floor(seconds / 60);
  const s = Math.floor(seconds % 60);
  if (m === 0) return `${s}s`;
  return `${m}m ${String(s).padStart(2, '0')}s`;
}

/** The status bar's own rate text (P2P indicator). */
export function formatRate(bytesPerSecond: number): string {
  if (bytesPerSecond < KB) return `${bytesPerSecond} B/s`;
  if (bytesPerSecond < MB) return `${(bytesPerSecond / KB).toFixed(1)} KB/s`;
  if (bytesPerSecond < GB) return `${(bytesPerSecond / MB).toFixed(1)} MB/s`;
  return `${(bytesPerSecond / GB).toFixed(1)} GB/s`;
}

/** The status bar's size text (launcher update download). */
export function formatSize(bytes: number): string {
  if (bytes === 0) return '';
  if (bytes < MB) return `${(bytes / KB).toFixed(1)} KB`;
  return `${(bytes / MB).toFixed(1)} MB`;
}

export function formatGiB(bytes: number): string {
  return (bytes / GB).toFixed(1);
}

export function formatMiB(bytes: number): string {
  return (bytes / MB).toFixed(1);
}

export function plural(n: number): string {
  return n > 1 ? 's' : '';
}

/** Any rejection as the text to show: host errors are already plain strings. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** Last path segment of a "/"-separated path. */
export function baseName(path: string): string {
  const i = path.lastIndexOf('/');
  return i >= 0 ? path.slice(i + 1) : path;
}

export const JOB_COLOURS: Record<string, string> = {
  WAR: '#c0392b', MNK: '#d4a017', WHM: '#ecf0f1', BLM: '#2c3e50', RDM: '#c0392b', THF: '#27ae60',
  PLD: '#2980b9', DRK: '#8e44ad', BST: '#d35400', BRD: '#f39c12', RNG: '#16a085', SAM: '#e74c3c',
  NIN: '#1a1a2e', DRG: '#2471a3', SMN: '#6c3483', BLU: '#3498db', COR: '#e67e22', PUP: '#a04000',
  DNC: '#e91e63', SCH: '#607d8b', GEO: '#795548', RUN: '#00bcd4',
};

/** WCAG relative luminance of a "#rrggbb" colour. */
export function relativeLuminance(hex: string): number {
  const channel = (i: number) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
}

/** White or black, whichever stands out more on the given avatar colour. */
export function avatarTextColour(background: string): '#ffffff' | '#000000' {
  const l = relativeLuminance(background);
  return (1.05) / (l + 0.05) >= (l + 0.05) / 0.05 ? '#ffffff' : '#000000';
}

export function jobColour(job: unknown): string {
  return (typeof job === 'string' && Object.hasOwn(JOB_COLOURS, job) ? JOB_COLOURS[job] : undefined) ?? '#6b7280';
}
