// The Home page's reading of the service's news records: tags, dates,
// excerpts and the addresses a card or a link may carry.
import { SITE_URL } from '../../lib/config';

export type NewsTab = 'news' | 'patchnotes';

const CATEGORIES: Record<string, string> = {
  announcement: 'announce',
  announce: 'announce',
  news: 'news',
  update: 'update',
  event: 'event',
  maintenance: 'maint',
  maint: 'maint',
};

export interface TagStyle {
  text: string;
  /** Text and background colours; null where the category has no colour of its own. */
  color: string | null;
  background: string | null;
}

const TAGS: Record<string, TagStyle> = {
  news: { text: 'News', color: 'var(--accent)', background: '#22d3ee1a' },
  announce: { text: 'Announcement', color: 'var(--accent)', background: '#22d3ee1a' },
  update: { text: 'Update', color: 'var(--online)', background: '#34d3991a' },
  // Amber and violet are too light on the light theme: each theme has its own text shade.
  event: { text: 'Event', color: 'var(--text-event)', background: '#a855f71a' },
  maint: { text: 'Maintenance', color: 'var(--text-amber)', background: '#fbbf241a' },
  patch_notes: { text: 'Patch Notes', color: 'var(--online)', background: '#34d3991a' },
};

const text = (v: unknown): string => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));

/** Any type the table lacks is a category of its own. */
export function newsCategory(type: unknown): string {
  const t = text(type);
  return Object.hasOwn(CATEGORIES, t) ? CATEGORIES[t] : t;
}

/** The tag of a card: every card of the Patch Notes tab reads "Patch Notes". */
export function newsTag(type: unknown, tab: NewsTab): TagStyle {
  const category = tab === 'patchnotes' ? 'patch_notes' : newsCategory(type);
  if (Object.hasOwn(TAGS, category)) return TAGS[category];
  return { text: text(type), color: null, background: null };
}

const DATE = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric', year: 'numeric' });

/** "Mar 5, 2026" in local time; the raw text when it is not a date. */
export function newsDate(createdAt: unknown): string {
  if (createdAt === undefined || createdAt === null) return '';
  const date = new Date(createdAt as string | number);
  return Number.isNaN(date.getTime()) ? text(createdAt) : DATE.format(date);
}

// Markdown marks, stripped in this order. An enclosed stretch is the shortest
// that fits and never crosses a line break ("." does not match one).
const STRIP: [RegExp, string][] = [
  [/#{1,6}\s+/g, ''],
  [/\*\*(.+?)\*\*/g, '$1'],
  [/\*(.+?)\*/g, '$1'],
  [/_(.+?)_/g, '$1'],
  [/`(.+?)`/g, '$1'],
  [/!\[.*?\]\(.+?\)/g, ''],
  [/\[(.+?)\]\(.+?\)/g, '$1'],
  [/^[-*+]\s+/gm, ''],
  [/^\d+\.\s+/gm, ''],
  [/^>\s?/gm, ''],
  [/-{3,}/g, ''],
  [/\n+/g, ' '],
];

export const EXCERPT_LENGTH = 120;

/** Plain text of a Markdown body, cut after a whole word within 120 characters. */
export function newsExcerpt(body: unknown): string {
  let t = text(body);
  for (const [pattern, replacement] of STRIP) t = t.replace(pattern, replacement);
  t = t.trim();
  if (t.length <= EXCERPT_LENGTH) return t;
  let cut = t.slice(0, EXCERPT_LENGTH);
  if (/\s/.test(cut)) cut = cut.replace(/\s+\S*$/, '');
  return `${cut}...`;
}

/** The article's page on the web site; the id is one path segment, whatever it holds. */
export function newsAddress(id: unknown): string {
  return `${SITE_URL}/news/${encodeURIComponent(text(id))}`;
}

function parsed(address: unknown): URL | null {
  if (typeof address !== 'string' || address === '') return null;
  try {
    return new URL(address);
  } catch {
    return null;
  }
}

/** An address from the service that may become a link: https only. */
export function safeLinkAddress(address: unknown): string | null {
  const u = parsed(address);
  return u && u.protocol === 'https:' && u.hostname !== '' ? (address as string) : null;
}

/** An address from the service that may be loaded as an image: http or https only. */
export function safeImageAddress(address: unknown): string | null {
  const u = parsed(address);
  return u && (u.protocol === 'https:' || u.protocol === 'http:') && u.hostname !== '' ? (address as string) : null;
}

export const NOTICE_KEY = 'av_notice_dismissed';

/** Storage that cannot be read counts as "not dismissed". */
export function noticeDismissed(storage: () => Storage | null | undefined): boolean {
  try {
    return storage()?.getItem(NOTICE_KEY) === '1';
  } catch {
    return false;
  }
}

export function dismissNotice(storage: () => Storage | null | undefined): void {
  try {
    storage()?.setItem(NOTICE_KEY, '1');
  } catch {
    // Stays hidden until the page is left.
  }
}
