// What a player sees of the window's chrome: the avatar letters stand out on
// every job colour, the navigation bar holds a long user name and the player
// count in the smallest window (800 x 600) without overlap or wrap, Home
// fits the window without a scroll bar, and every toast (the window's, the
// Settings page's own) shows in one place and leaves the status bar as it was.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { expectText, host, openApp, setupSuite, shot, until } from './harness.mjs';
import { pixels } from './a11y.mjs';

const JOBS = ['WAR', 'MNK', 'WHM', 'BLM', 'RDM', 'THF', 'PLD', 'DRK', 'BST', 'BRD', 'RNG', 'SAM', 'NIN', 'DRG',
  'SMN', 'BLU', 'COR', 'PUP', 'DNC', 'SCH', 'GEO', 'RUN', 'XYZ'];

/** WCAG contrast ratio of two computed CSS colours ("rgb(r, g, b)"). */
function contrast(a, b) {
  const lum = (css) => {
    const [r, g, bl] = css.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

function loggedIn(name) {
  return new Function('h', `
    h.reply('auto_login', { success: true, username: ${JSON.stringify(name)}, game_username: ${JSON.stringify(name)}, email: 'a@b.c', error: null });
    h.reply('api_get', ${JSON.stringify(JOBS.map((job, i) => ({ charId: i, name: `${job.toLowerCase()}char`, mainJob: job, mainJobLevel: 75, subJob: 'NON', subJobLevel: 0 })))});
  `);
}

// News whose cards are as tall as cards get: a tall picture, a title over
// three lines, an excerpt of four.
const TALL_NEWS = [
  { id: 1, type: 'news', title: 'A picture', body: 'word '.repeat(40), createdAt: '2026-03-05T12:00:00', thumbnailUrl: 'https://cdn.corvantis.example/thumbs/tall.svg' },
  { id: 2, type: 'update', title: 'A title long enough to take three lines of a card of its width', body: 'word '.repeat(40), createdAt: '2026-03-04T12:00:00' },
  { id: 3, type: 'event', title: 'Short', body: 'word '.repeat(40), createdAt: '2026-03-03T12:00:00' },
];
const TALL_PICTURE = '<svg xmlns="http://www.w3.org/2000/svg" width="280" height="400"><rect width="280" height="400" fill="#345"/></svg>';

describe('chrome a player sees', () => {
  let ctx;
  before(async () => (ctx = await setupSuite()));
  after(async () => ctx.close());

  it('writes every avatar letter with a contrast of at least 4.5:1', async () => {
    const page = await openApp(ctx, { setup: loggedIn('Ayla') });
    await page.getByTestId('avatar').nth(JOBS.length - 1).waitFor();
    const colours = await page.getByTestId('avatar').evaluateAll((els) =>
      els.map((el) => ({ text: el.textContent, fg: getComputedStyle(el).color, bg: getComputedStyle(el).backgroundColor })));
    assert.equal(colours.length, JOBS.length);
    for (const [i, c] of colours.entries()) {
      const ratio = contrast(c.fg, c.bg);
      assert.ok(ratio >= 4.5, `${JOBS[i]}: ${c.fg} on ${c.bg} has a contrast of ${ratio.toFixed(2)}:1`);
    }
    await shot(page, 'avatars');
    await page.close();
  });

  it('fits Home in the window without a scroll bar, signed in or out, with the notice or without', async () => {
    for (const signedIn of [false, true]) {
      for (const notice of [true, false]) {
        const setup = new Function('h', 'data', `
          h.on('api_get_public', (a) => (String(a.path).startsWith('/news') ? data.news : {}));
          if (data.signedIn) h.reply('auto_login', { success: true, username: 'u', game_username: 'Ayla', email: 'a@b.c', error: null });
          if (!data.notice) h.reply('get_install_status', { installed: true, install_path: '/games/Corvantis', files_verified: true });
        `);
        const page = await openApp(ctx, {
          setup,
          data: { news: TALL_NEWS, signedIn, notice },
          serve: { '**/thumbs/tall.svg': { body: TALL_PICTURE, contentType: 'image/svg+xml' } },
        });
        await page.getByTestId('news-card').first().waitFor();
        await until(() => page.locator('.thumb').evaluate((img) => img.complete && img.naturalHeight > 0), 'the picture');
        if (signedIn) await page.getByTestId('user-name').waitFor();
        assert.equal(await page.getByTestId('av-notice').count(), notice ? 1 : 0);
        for (const size of [{ width: 960, height: 680 }, { width: 800, height: 600 }]) {
          const what = `${signedIn ? 'signed in' : 'signed out'}, ${notice ? 'notice' : 'no notice'}, ${size.width} x ${size.height}`;
          await page.setViewportSize(size);
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          const over = await page.getByTestId('page').evaluate((el) => el.scrollHeight - el.clientHeight);
          assert.ok(over <= 0, `${what}: the page is ${over} px taller than the window`);
          // Each card's text shows whole: the picture and the excerpt give way first.
          const cut = await page.getByTestId('news-card').evaluateAll((cards) =>
            cards.filter((c) => c.querySelector('.text').getBoundingClientRect().bottom > c.getBoundingClientRect().bottom + 0.5).map((c) => c.textContent.trim().slice(0, 20)));
          assert.deepEqual(cut, [], `${what}: cards cut`);
        }
        await page.close();
      }
    }
  });

  it('leaves the status bar as it was under a toast', async () => {
    // The same window twice, once with the toast of a failed update check (as wide as a toast gets).
    const installed = (failing) => new Function('h', `
      h.reply('get_install_status', { installed: true, install_path: '/games/Corvantis', files_verified: true });
      ${failing ? `h.fail('check_for_game_update', 'Failed to fetch manifest: ' + 'a long reason, '.repeat(20));` : ''}
    `);
    const bars = [];
    for (const failing of [false, true]) {
      for (const theme of ['dark', 'light']) {
        const page = await openApp(ctx, { setup: installed(failing) });
        await expectText(page, 'status-text', 'Game is ready to play');
        if (theme === 'light') await page.getByRole('button', { name: 'Toggle theme' }).click();
        if (failing) await page.getByTestId('toast').waitFor();
        else await page.waitForTimeout(300);
        await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));
        const bar = await page.locator('footer').boundingBox();
        const png = await page.screenshot({ clip: { x: bar.x, y: bar.y, width: bar.width, height: bar.height } });
        if (failing) await shot(page, `toast-over-status-bar-${theme}`);
        bars.push({ failing, theme, pixels: await pixels(ctx.browser, png) });
        await page.close();
      }
    }
    for (const theme of ['dark', 'light']) {
      const [plain, toasted] = [false, true].map((f) => bars.find((b) => b.failing === f && b.theme === theme).pixels);
      let changed = 0;
      for (let i = 0; i < plain.data.length; i++) if (Math.abs(plain.data[i] - toasted.data[i]) > 8) changed++;
      assert.equal(changed, 0, `${theme}: the toast changed ${changed} values of the status bar's pixels`);
    }
  });

  // The Settings page's own toast where the window's shows, both at once one
  // above the other; the status bar under them as it was without either.
  it('shows every toast in one place, clear of the status bar', async () => {
    const reason = 'Not a valid Corvantis installation directory. '.repeat(3).trim();
    const settingsPage = (failing) => new Function('h', `
      h.reply('get_install_status', { installed: true, install_path: '/games/Corvantis', files_verified: true });
      ${failing ? `h.fail('check_for_game_update', 'Failed to fetch manifest: ' + 'a long reason, '.repeat(6));
      h.fail('save_settings', ${JSON.stringify(reason)});` : ''}
    `);
    const settle = (page) => page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));
    for (const size of [{ width: 960, height: 680 }, { width: 800, height: 600 }]) {
      for (const theme of ['dark', 'light']) {
        const bars = [];
        for (const failing of [false, true]) {
          const page = await openApp(ctx, { setup: settingsPage(failing), path: '/settings', viewport: size, clock: true });
          // The page's clock stands still, so that both toasts stay however slow the machine.
          await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
          await expectText(page, 'status-text', 'Game is ready to play');
          if (theme === 'light') await page.getByRole('button', { name: 'Toggle theme' }).click();
          if (failing) {
            await page.getByTestId('toast').waitFor();
            await page.getByRole('checkbox', { name: 'Sound', exact: true }).locator('xpath=..').click();
            await expectText(page, 'settings-toast', `Save error: ${reason}`);
          }
          await settle(page);
          const bar = await page.locator('footer').boundingBox();
          bars.push(await pixels(ctx.browser, await page.screenshot({ clip: { x: bar.x, y: bar.y, width: bar.width, height: bar.height } })));
          if (failing) {
            const what = `${theme}, ${size.width} x ${size.height}`;
            const window = await page.getByTestId('toast').boundingBox();
            const own = await page.getByTestId('settings-toast').boundingBox();
            for (const [name, box] of [['window', window], ['settings', own]]) {
              assert.ok(Math.abs(box.x + box.width / 2 - size.width / 2) <= 1, `${what}: the ${name} toast is not centred: ${JSON.stringify(box)}`);
              assert.ok(box.y + box.height <= size.height - 48 + 0.5, `${what}: the ${name} toast reaches down to ${box.y + box.height}`);
            }
            assert.ok(own.y + own.height <= window.y, `${what}: the toasts overlap: ${JSON.stringify({ window, own })}`);
            assert.ok(Math.abs(window.y + window.height - (size.height - 48)) <= 0.5, `${what}: the window's toast stands at ${window.y + window.height}`);
            await shot(page, `toasts-${theme}-${size.width}`);
          }
          await page.close();
        }
        let changed = 0;
        for (let i = 0; i < bars[0].data.length; i++) if (Math.abs(bars[0].data[i] - bars[1].data[i]) > 8) changed++;
        assert.equal(changed, 0, `${theme}, ${size.width} x ${size.height}: the toasts changed ${changed} values of the status bar's pixels`);
      }
    }
  });

  it('keeps the navigation bar on one line at 800 x 600', async () => {
    for (const name of ['Ayla', 'Bartholomew-the-Unreasonably-Long-Named']) {
      const page = await openApp(ctx, { setup: loggedIn(name) });
      await page.setViewportSize({ width: 800, height: 600 });
      await expectText(page, 'server-indicator', `${(1234).toLocaleString('en-US')} Online`);
      await page.getByTestId('user-name').waitFor();
      await page.getByRole('link', { name: 'Account' }).waitFor();
      const box = (el) => el.boundingBox();
      const links = await box(page.locator('nav .links'));
      const user = await box(page.getByTestId('user-name'));
      const server = await box(page.getByTestId('server-indicator'));
      const action = await box(page.getByTestId('action-button'));
      const nav = await box(page.locator('nav'));
      assert.ok(user.x >= links.x + links.width, `${name}: the user name (x ${user.x}) runs into the links (to ${links.x + links.width})`);
      // One line: as high as a line of its 12 px text, not two.
      assert.ok(server.height < 24, `${name}: the player count wraps (${server.height} px high)`);
      const lines = await page.getByTestId('server-indicator').evaluate((el) => {
        const tops = new Set();
        const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(); n; n = walk.nextNode()) {
          const r = document.createRange();
          r.selectNodeContents(n);
          for (const c of r.getClientRects()) if (c.width > 0) tops.add(Math.round(c.top));
        }
        return tops.size;
      });
      assert.equal(lines, 1, `${name}: the player count takes ${lines} lines`);
      assert.ok(action.x + action.width <= nav.x + nav.width, `${name}: the action button leaves the bar`);
      await shot(page, `navbar-800-${name.length}`);
      await page.close();
    }
  });
});
