// How the item tooltip is built from an item's tables: the job list, the
// description lines, the level and job line, and where the tooltip goes.

/** Job abbreviations by bit number, bits 1 to 22. */
export const JOBS: readonly string[] = [
  '', 'WAR', 'MNK', 'WHM', 'BLM', 'RDM', 'THF', 'PLD', 'DRK', 'BST', 'BRD', 'RNG',
  'SAM', 'NIN', 'DRG', 'SMN', 'BLU', 'COR', 'PUP', 'DNC', 'SCH', 'GEO', 'RUN',
];

export const ALL_JOBS_MASK = 8388606;

export function jobListText(mask: number): string {
  if (mask === ALL_JOBS_MASK || mask === 0) return 'All Jobs';
  const jobs: string[] = [];
  for (let bit = 1; bit <= 22; bit++) {
    if (Math.floor(mask / 2 ** bit) % 2 === 1) jobs.push(JOBS[bit]);
  }
  return jobs.length === 0 ? 'All Jobs' : jobs.join(' ');
}

/** "\n" written as two characters counts as a line break; a lone backslash is dropped. */
export function descriptionLines(text: string): string[] {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c !== '\\') {
      out += c;
    } else if (text[i + 1] === 'n') {
      out += '\n';
      i++;
    }
  }
  return out
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

export interface ItemRecordFields {
  level?: number;
  jobs?: number;
  [key: string]: unknown;
}

/** "Lv.75 WAR PLD": the level above 1 and the jobs when they are named at all. */
export function metaLine(record: ItemRecordFields | null): string {
  if (!record) return '';
  const level = typeof record.level === 'number' && record.level > 1 ? `Lv.${record.level}` : '';
  const jobs = typeof record.jobs === 'number' && record.jobs !== 0 ? jobListText(record.jobs) : '';
  return [level, jobs].filter((t) => t !== '').join(' ');
}

export interface Point {
  x: number;
  y: number;
}

export interface Size {
  width: number;
  height: number;
}

/**
 * Beside the pointer, vertically centred on it; to its left when it would
 * run past the window's right edge, and held 4 px inside the top and bottom.
 */
export function placeTooltip(pointer: Point, tooltip: Size, window: Size): { left: number; top: number } {
  let left = pointer.x + 14;
  let top = pointer.y - tooltip.height / 2;
  if (left + tooltip.width > window.width - 8) left = pointer.x - tooltip.width - 14;
  if (top < 4) top = 4;
  if (top + tooltip.height > window.height - 4) top = window.height - tooltip.height - 4;
  return { left, top };
}
