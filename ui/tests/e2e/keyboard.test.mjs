// The Account page without a mouse: Tab reaches every control, the friend
// and blacklist actions included, and the ring that shows where the keyboard
// is is whole at both window sizes, also round controls that lie in a scroll
// box.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { host, openApp, SIZES, setupSuite, textOf, until } from './harness.mjs';
import { unringedSides } from './a11y.mjs';
import { ACCOUNT_ROUTES, accountHost } from './fixtures.mjs';

async function openCharacter(ctx, theme = 'dark', viewport = null) {
  const page = await openApp(ctx, { setup: accountHost, data: { routes: ACCOUNT_ROUTES }, viewport });
  await page.getByTestId('characters-card').getByText('Aldric').click();
  await until(async () => (await textOf(page, 'char-title').catch(() => '')) === 'Aldric', "Aldric's details");
  if (theme === 'light') await page.getByRole('button', { name: 'Toggle theme' }).click();
  return page;
}

/** Tabs from the element `start` until focus leaves `within`; what each stop is, and whether it can be seen. */
async function tabThrough(page, start, within) {
  await start.focus();
  const stops = [];
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press('Tab');
    const stop = await page.evaluate((sel) => {
      const el = document.activeElement;
      if (!el || !el.closest(sel)) return null;
      return { name: el.getAttribute('aria-label') ?? el.textContent.trim(), opacity: getComputedStyle(el).opacity, visibility: getComputedStyle(el).visibility };
    }, within);
    if (!stop) break;
    stops.push(stop);
  }
  return stops;
}

describe('the keyboard on the Account page', () => {
  let ctx;
  before(async () => (ctx = await setupSuite()));
  after(async () => ctx.close());

  it('Tab reaches the friend and blacklist actions, which show while they have it', async () => {
    const page = await openCharacter(ctx);
    await page.getByRole('tab', { name: 'Social' }).click();
    const friends = await tabThrough(page, page.getByRole('textbox', { name: 'Friend name' }), '[data-testid="friends"]');
    assert.deepEqual(friends.map((s) => s.name), ['Remove friend', 'Remove friend']);
    const blocked = await tabThrough(page, page.getByRole('textbox', { name: 'Name to block' }), '[data-testid="blacklist"]');
    assert.deepEqual(blocked.map((s) => s.name), ['Unblock']);
    for (const s of [...friends, ...blocked]) assert.deepEqual([s.opacity, s.visibility], ['1', 'visible'], s.name);

    // And they act from the keyboard.
    await host(page, (h) => h.on('api_delete', () => null));
    await page.getByTestId('blacklist').getByRole('button', { name: 'Unblock' }).focus();
    await page.keyboard.press('Enter');
    await until(async () => (await host(page, (h) => h.callsOf('api_delete').length)) === 1, 'the unblock');
    assert.deepEqual(await host(page, (h) => h.callsOf('api_delete')), [{ path: '/characters/1001/blacklist/3001' }]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  for (const [theme, size] of ['dark', 'light'].flatMap((t) => SIZES.map((z) => [t, z]))) {
    it(`the ring round a character chip and a container button is whole, ${theme}, ${size.width} x ${size.height}`, async () => {
      const page = await openCharacter(ctx, theme, size);
      await page.getByRole('tab', { name: 'Inventory' }).click();
      await page.getByTestId('containers').waitFor();
      const cut = [];
      // Reached by the keyboard, as a ring only shows then.
      const reach = async (el) => {
        await el.focus();
        await page.keyboard.press('Shift+Tab');
        await page.keyboard.press('Tab');
      };
      await reach(page.getByTestId('char-button').first());
      for (let i = 0; i < 2; i++) {
        const sides = await unringedSides(page, ctx.browser);
        const name = await page.evaluate(() => document.activeElement.textContent.trim());
        if (sides.length) cut.push(`chip "${name}": ${sides.join(', ')}`);
        await page.keyboard.press('Tab');
      }
      const containers = page.getByTestId('containers').getByRole('button');
      const count = await containers.count();
      assert.equal(count, 16);
      await reach(containers.first());
      for (let i = 0; i < count; i++) {
        const inList = await page.evaluate(() => !!document.activeElement?.closest('[data-testid="containers"]'));
        assert.ok(inList, `Tab left the containers after ${i}`);
        const sides = await unringedSides(page, ctx.browser);
        const name = await page.evaluate(() => document.activeElement.textContent.trim());
        if (sides.length) cut.push(`container "${name}": ${sides.join(', ')}`);
        await page.keyboard.press('Tab');
      }
      assert.deepEqual(cut, []);
      await page.close();
    });
  }
});
