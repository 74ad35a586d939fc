// Where the keyboard goes, the player sees it: what Tab reaches in a box
// that scrolls or cuts (the news strip, the status bar) is brought wholly
// into view, and its ring shows whole round it, at both window sizes.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, SIZES, setupSuite, until } from './harness.mjs';
import { unringedSides } from './a11y.mjs';
import { NEWS } from './fixtures.mjs';

describe('the keyboard in boxes that scroll or cut', () => {
  let ctx;
  before(async () => (ctx = await setupSuite()));
  after(async () => ctx.close());

  // Each card as Tab reaches it: inside the strip, clear of the fade at an
  // edge beyond which more cards lie, so that its ring (drawn inside it, as
  // the strip cuts what lies outside) shows whole. The last one too.
  for (const size of SIZES) {
    it(`Tab brings each news card wholly into view, ${size.width} x ${size.height}`, async () => {
      const news = [...NEWS, ...NEWS].map((n, i) => ({ ...n, id: i, thumbnailUrl: '' }));
      const page = await openApp(ctx, {
        setup: (h, data) => h.on('api_get_public', (a) => (String(a.path).startsWith('/news') ? data : {})),
        data: news,
        viewport: size,
      });
      const cards = page.getByTestId('news-card');
      await until(async () => (await cards.count()) === news.length, 'the news cards');
      await cards.first().focus();
      await page.keyboard.press('Shift+Tab');
      const hidden = [];
      for (let i = 0; i < news.length; i++) {
        await page.keyboard.press('Tab');
        const seen = await page.evaluate(async () => {
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const card = document.activeElement;
          const strip = card.closest('[data-testid="news-strip"]');
          if (!strip) return null;
          const c = card.getBoundingClientRect();
          const s = strip.getBoundingClientRect();
          const fade = parseFloat(getComputedStyle(strip).getPropertyValue('--fade'));
          const left = s.left + (strip.classList.contains('more-before') ? fade : 0);
          const right = s.right - (strip.classList.contains('more-after') ? fade : 0);
          const cs = getComputedStyle(card);
          return {
            index: [...strip.querySelectorAll('[data-testid="news-card"]')].indexOf(card),
            shown: c.left >= left - 0.5 && c.right <= right + 0.5 && c.top >= s.top - 0.5 && c.bottom <= s.bottom + 0.5,
            ring: cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2 && parseFloat(cs.outlineOffset) <= -2,
          };
        });
        assert.equal(seen?.index, i, `Tab ${i + 1} reached ${JSON.stringify(seen)}`);
        if (!seen.shown || !seen.ring) hidden.push(`${i}: ${JSON.stringify(seen)}`);
      }
      assert.deepEqual(hidden, []);
      await page.close();
    });
  }

  // The way back after a failed install: its ring shows whole round it.
  for (const [theme, size] of ['dark', 'light'].flatMap((t) => SIZES.map((z) => [t, z]))) {
    it(`the ring round the status bar's Retry is whole, ${theme}, ${size.width} x ${size.height}`, async () => {
      const page = await openApp(ctx, {
        setup: (h) => h.fail('start_install', '2 chunk(s) failed to download. Restart to resume.\nHTTP 503 for chunk 9f2c'),
        viewport: size,
      });
      if (theme === 'light') await page.getByRole('button', { name: 'Toggle theme' }).click();
      await page.getByTestId('action-button').click();
      const retry = page.getByRole('button', { name: 'Retry' });
      await retry.waitFor();
      await retry.focus();
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Retry');
      assert.deepEqual(await unringedSides(page, ctx.browser), []);
      await page.close();
    });
  }
});
