// What a player sees of the window's chrome: the avatar letters stand out on
// every job colour, and the navigation bar holds a long user name and the
// player count in the smallest window (800 x 600) without overlap or wrap.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { expectText, openApp, setupSuite, shot } from './harness.mjs';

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
