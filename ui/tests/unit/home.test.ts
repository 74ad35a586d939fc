import { describe, expect, it } from 'vitest';
import {
  newsAddress,
  newsCategory,
  newsDate,
  newsExcerpt,
  newsTag,
  noticeDismissed,
  dismissNotice,
  safeImageAddress,
  safeLinkAddress,
} from '../../src/routes/home/news';
import { SITE_URL } from '../../src/lib/config';

describe('news excerpt', () => {
  const w120 = 'a'.repeat(120);
  it.each<[string, string, string]>([
    ['headings at any place', '# Title\nText ## more', 'Title Text more'],
    ['bold, then italic', '**bold** and *italic* and ***both***', 'bold and italic and both'],
    ['underscores pair up, even inside a name', 'call snake_case_name now', 'call snakecasename now'],
    ['code', 'run `make check` first', 'run make check first'],
    ['an image vanishes with its text, a link keeps its text', '![logo](a.png)See [the guide](https://x/y).', 'See the guide.'],
    ['an image without alternative text', 'a ![](b.png) c', 'a  c'],
    ['list marks and quotes at line starts', '- one\n1. two\n> three', 'one two three'],
    ['marks do not cross a line break', '**not\nbold** _a\nb_', '**not bold** _a b_'],
    ['rules go, line breaks become one space', 'top\n---\n\n\nbottom', 'top bottom'],
    ['trimmed', '  \n text \n ', 'text'],
    ['120 characters stay whole', w120, w120],
    ['121 without white space: the first 120 and dots', `${w120}b`, `${w120}...`],
    ['a space at 121: the last word of the 120 goes', `${'a'.repeat(50)} ${'b'.repeat(69)} rest`, `${'a'.repeat(50)}...`],
    ['the cut drops the word it ends in', `${'w '.repeat(59)}word more`, `${'w '.repeat(58)}w...`],
    ['not text', undefined as unknown as string, ''],
  ])('%s', (_name, body, want) => {
    expect(newsExcerpt(body)).toBe(want);
  });
});

describe('news tags', () => {
  it.each<[unknown, 'news' | 'patchnotes', string, string | null, string | null]>([
    ['announcement', 'news', 'Announcement', 'var(--accent)', '#22d3ee1a'],
    ['announce', 'news', 'Announcement', 'var(--accent)', '#22d3ee1a'],
    ['news', 'news', 'News', 'var(--accent)', '#22d3ee1a'],
    ['update', 'news', 'Update', 'var(--online)', '#34d3991a'],
    ['event', 'news', 'Event', 'var(--text-event)', '#a855f71a'],
    ['maintenance', 'news', 'Maintenance', 'var(--text-amber)', '#fbbf241a'],
    ['maint', 'news', 'Maintenance', 'var(--text-amber)', '#fbbf241a'],
    ['patch_notes', 'news', 'Patch Notes', 'var(--online)', '#34d3991a'],
    ['guild_war', 'news', 'guild_war', null, null],
    [undefined, 'news', '', null, null],
    ['event', 'patchnotes', 'Patch Notes', 'var(--online)', '#34d3991a'],
    [undefined, 'patchnotes', 'Patch Notes', 'var(--online)', '#34d3991a'],
  ])('%s on %s', (type, tab, text, color, background) => {
    expect(newsTag(type, tab)).toEqual({ text, color, background });
  });

  it('a type the table lacks is its own category', () => {
    expect(newsCategory('maintenance')).toBe('maint');
    expect(newsCategory('Maintenance')).toBe('Maintenance');
  });
});

describe('news dates', () => {
  it.each<[unknown, string]>([
    ['2026-03-05T12:00:00', 'Mar 5, 2026'],
    ['2026-12-31T23:59:00', 'Dec 31, 2026'],
    ['soon', 'soon'],
    ['', ''],
    [undefined, ''],
    [null, ''],
  ])('%s', (createdAt, want) => {
    expect(newsDate(createdAt)).toBe(want);
  });
});

describe('addresses from the service', () => {
  it.each<[unknown, string | null, string | null]>([
    ['https://discord.gg/corvantis', 'https://discord.gg/corvantis', 'https://discord.gg/corvantis'],
    ['http://cdn.example/a.png', null, 'http://cdn.example/a.png'],
    ['javascript:alert(1)', null, null],
    ['file:///etc/passwd', null, null],
    ['data:image/png;base64,AAAA', null, null],
    ['//cdn.example/a.png', null, null],
    ['/relative.png', null, null],
    ['', null, null],
    [42, null, null],
  ])('%s', (address, link, image) => {
    expect(safeLinkAddress(address)).toBe(link);
    expect(safeImageAddress(address)).toBe(image);
  });

  it('the news id is one encoded path segment', () => {
    expect(newsAddress(101)).toBe(`${SITE_URL}/news/101`);
    expect(newsAddress('../admin?x=1#y')).toBe(`${SITE_URL}/news/..%2Fadmin%3Fx%3D1%23y`);
  });
});

describe('antivirus notice', () => {
  const storage = (value: string | null) => {
    const saved = new Map<string, string>();
    if (value !== null) saved.set('av_notice_dismissed', value);
    return {
      saved,
      get: () => ({ getItem: (k: string) => saved.get(k) ?? null, setItem: (k: string, v: string) => void saved.set(k, v) }) as Storage,
    };
  };

  it.each<[string | null, boolean]>([
    ['1', true],
    ['true', false],
    [null, false],
  ])('stored %s counts as dismissed: %s', (value, want) => {
    expect(noticeDismissed(storage(value).get)).toBe(want);
  });

  it('storage that fails counts as not dismissed, and a failed write is no error', () => {
    const broken = () => {
      throw new Error('denied');
    };
    expect(noticeDismissed(broken)).toBe(false);
    expect(() => dismissNotice(broken)).not.toThrow();
    const s = storage(null);
    dismissNotice(s.get);
    expect(s.saved.get('av_notice_dismissed')).toBe('1');
  });
});
