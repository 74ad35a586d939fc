import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { SIZES, expectText, host, openApp, setupSuite, shotThemes, textOf, until } from './harness.mjs';
import { ACCOUNT_ROUTES, accountHost } from './fixtures.mjs';

/** Signs in through the start-up, then opens a character from the characters card on Home. */
async function openCharacter(ctx, name, { routes = ACCOUNT_ROUTES, viewport } = {}) {
  const page = await openApp(ctx, { setup: accountHost, data: { routes }, viewport });
  await page.getByTestId('characters-card').getByText(name).click();
  await until(async () => (await textOf(page, 'char-title').catch(() => '')) === name, `${name}'s details`);
  return page;
}

const box = (locator) => locator.boundingBox();

describe('account page', () => {
  let ctx;
  before(async () => (ctx = await setupSuite()));
  after(async () => ctx.close());

  it('loads the item tables with the page, not at start', async () => {
    const page = await openApp(ctx, { setup: accountHost, data: { routes: ACCOUNT_ROUTES } });
    const scripts = [];
    page.on('request', (r) => {
      if (r.url().endsWith('.js')) scripts.push(r.url());
    });
    await page.getByTestId('characters-card').getByText('Aldric').waitFor();
    const atStart = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.endsWith('.js')));
    assert.ok(atStart.every((u) => !/Account\./.test(u)), atStart.join('\n'));
    const html = await page.evaluate(() => [...document.scripts].map((s) => s.textContent).join(''));
    assert.ok(!html.includes('Chocobo Bedding'));
    await page.getByRole('link', { name: 'Account' }).click();
    await page.getByTestId('char-title').waitFor();
    assert.ok(scripts.some((u) => /\/Account\.[^/]+\.js$/.test(u)), scripts.join('\n'));
    await page.close();
  });

  it('shows a character: header, equipment, delivery box, jobs and crafts', async () => {
    const page = await openCharacter(ctx, 'Aldric');
    assert.ok(new URL(page.url()).search.includes('charId=1001'));
    await expectText(page, 'char-jobs', 'WAR 75 / NIN 37');
    await expectText(page, 'gil', '1,234,567');
    const calls = await host(page, (h) => h.callsOf('api_get').map((a) => a.path));
    for (const r of ['summary', 'equipment', 'inventory', 'auctions', 'delivery-box', 'social']) {
      assert.ok(calls.includes(`/characters/1001/${r}`), r);
    }
    const icons = await host(page, (h) => h.callsOf('get_item_icons_batch'));
    assert.equal(icons.length, 1);
    assert.equal(icons[0].itemIds[0], 65535);
    assert.equal(new Set(icons[0].itemIds).size, icons[0].itemIds.length);
    assert.ok(icons[0].itemIds.includes(4120), 'the ninth delivery entry still asks for its icon');
    assert.ok(!icons[0].itemIds.includes(99), 'an unknown slot is not shown');

    const equipment = page.getByTestId('equipment').getByTestId('item-cell');
    assert.equal(await equipment.count(), 16);
    assert.deepEqual(await equipment.locator('.slot-label').allTextContents(), [
      'Main', 'Sub', 'Rng', 'Ammo', 'Head', 'Neck', 'Ear1', 'Ear2', 'Body', 'Hands', 'Ring1', 'Ring2', 'Back', 'Waist', 'Legs', 'Feet',
    ]);
    // The later of two Body entries, and the table's name over the service's.
    assert.equal(await equipment.nth(8).getAttribute('aria-label'), 'Bronze Harness');
    assert.equal(await equipment.nth(0).getAttribute('aria-label'), 'Cesti');
    assert.equal(await page.getByTestId('delivery-receive').getByTestId('item-cell').count(), 8);
    assert.equal(await page.getByTestId('delivery-send').locator('.filled').count(), 0);
    const tone = (testId) => page.getByTestId(testId).locator('.level').evaluateAll((els) => els.map((e) => e.dataset.tone));
    const tones = await tone('jobs');
    assert.deepEqual(tones, ['gold', 'primary', 'muted', 'muted', 'primary', 'primary']);
    assert.deepEqual(await tone('crafts'), ['muted', 'primary']);

    // Right after a load the refresh waits five minutes.
    const refresh = page.getByTestId('refresh-button');
    assert.equal(await refresh.isDisabled(), true);
    assert.equal(await refresh.getAttribute('title'), 'Cooldown: 5m');
    await expectText(page, 'refresh-button', '5m');

    // The tooltip: the table's name, description and level line; the entry's count.
    await equipment.nth(0).hover();
    await expectText(page, 'item-tooltip', 'Cesti WAR MNK RDM THF PLD DRK BST RNG DNC');
    await shotThemes(page, 'account-tooltip');
    await page.getByTestId('delivery-receive').getByTestId('item-cell').first().hover();
    await expectText(page, 'item-tooltip', 'Gift 1 Count: 1');
    await page.getByTestId('char-title').hover();
    assert.equal(await page.getByTestId('item-tooltip').count(), 0);
    await shotThemes(page, 'account-character');
    assert.deepEqual(page.offsite, []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('the inventory: containers, search and the item tooltip', async () => {
    const page = await openCharacter(ctx, 'Aldric');
    await page.getByRole('tab', { name: 'Inventory' }).click();
    await expectText(page, 'inventory-count', '3 items');
    await expectText(page, 'inventory-rows', 'Chocobo Bedding 1 Fire Crystal 12 Potion 3');
    const containers = page.getByTestId('containers').getByRole('button');
    assert.equal(await containers.count(), 16);
    assert.equal(await containers.nth(1).locator('.n').textContent(), '1');

    await page.getByPlaceholder('Search items...').fill('CHOCOBO');
    await expectText(page, 'inventory-rows', 'Chocobo Bedding 1');
    await expectText(page, 'inventory-count', '1 items');
    assert.equal(await containers.nth(1).locator('.n').textContent(), '0');
    await page.getByTestId('item-row').first().hover();
    await expectText(page, 'item-tooltip', "Chocobo Bedding Furnishing: Extremely popular among San d'Orian children, this hay is so soft that it is used in mattresses across the kingdom. Count: 1");
    await shotThemes(page, 'account-inventory-search');
    await page.getByPlaceholder('Search items...').fill('');
    await containers.nth(1).click();
    await expectText(page, 'inventory-rows', 'Emeralda 1');
    await page.getByPlaceholder('Search items...').fill('zzz');
    await expectText(page, 'inventory-empty', 'No items in Safe');
    await page.close();
  });

  it('auctions and social lists, with adding, blocking and removing', async () => {
    const page = await openCharacter(ctx, 'Aldric');
    await page.getByRole('tab', { name: 'Auctions' }).click();
    await expectText(page, 'auction-Auction Listings', 'Auction Listings Fire Crystal 1,500 G');
    await expectText(page, 'auction-Bazaar', 'Bazaar Simple Bed 25,000 G');
    await expectText(page, 'auction-Auction History', 'Auction History Potion Sold 2026-03-05 800 G Leaping Boots Returned 2026-03-01 90,000 G');
    // Near the right edge the tooltip opens to the pointer's left.
    const row = page.getByTestId('auction-Auction History').getByTestId('item-row').first();
    const r = await box(row);
    await page.mouse.move(r.x + r.width - 4, r.y + r.height / 2);
    await page.getByTestId('item-tooltip').waitFor();
    const t = await box(page.getByTestId('item-tooltip'));
    assert.ok(t.x + t.width <= r.x + r.width - 4 - 14 + 1, JSON.stringify({ t, r }));
    await shotThemes(page, 'account-auctions');

    await page.getByRole('tab', { name: 'Social' }).click();
    await expectText(page, 'friends', 'Friends Add Lyra WHM 75 × Tobin THF 42 ×');
    await host(page, (h) => h.fail('api_post', 'Error: No character of that name'));
    await page.getByRole('textbox', { name: 'Friend name' }).fill('  Nobody ');
    await page.getByRole('textbox', { name: 'Friend name' }).press('Enter');
    await expectText(page, 'friend-error', 'No character of that name');
    assert.deepEqual(await host(page, (h) => h.callsOf('api_post')), [{ path: '/characters/1001/friends', body: { name: 'Nobody' } }]);
    await host(page, (h) => {
      h.reply('api_post', null);
      h.on('api_delete', () => null);
    });
    await page.getByRole('textbox', { name: 'Name to block' }).fill('Pest');
    await page.getByRole('button', { name: 'Block', exact: true }).click();
    await until(async () => (await page.getByRole('textbox', { name: 'Name to block' }).inputValue()) === '', 'the input cleared');
    await page.getByTestId('friends').locator('li').first().hover();
    await page.getByTestId('friends').getByRole('button', { name: 'Remove friend' }).first().click();
    await until(async () => (await host(page, (h) => h.callsOf('api_delete').length)) === 1, 'the removal');
    assert.deepEqual(await host(page, (h) => h.callsOf('api_delete')), [{ path: '/characters/1001/friends/2001' }]);
    await shotThemes(page, 'account-social');
    await page.close();
  });

  it('auction rows show whole item names in the smallest window too', async () => {
    const page = await openCharacter(ctx, 'Aldric');
    await page.getByRole('tab', { name: 'Auctions' }).click();
    await expectText(page, 'auction-Auction History', 'Auction History Potion Sold 2026-03-05 800 G Leaping Boots Returned 2026-03-01 90,000 G');
    for (const size of SIZES) {
      await page.setViewportSize(size);
      const cut = await page.locator('[data-testid^="auction-"] .item-name').evaluateAll((els) =>
        els.filter((el) => el.scrollWidth > el.clientWidth).map((el) => `${el.textContent} (${el.clientWidth} of ${el.scrollWidth} px)`));
      assert.deepEqual(cut, [], `cut at ${size.width} x ${size.height}`);
    }
    await page.close();
  });

  it('a character with nothing shows every empty text', async () => {
    const page = await openCharacter(ctx, 'Mireille');
    await expectText(page, 'char-jobs', 'WHM 60 / NON 0');
    await page.getByRole('tab', { name: 'Auctions' }).click();
    await expectText(page, 'auction-Auction Listings', 'Auction Listings No auction listings');
    await expectText(page, 'auction-Bazaar', 'Bazaar No bazaar items');
    await expectText(page, 'auction-Auction History', 'Auction History No auction history');
    await page.getByRole('tab', { name: 'Social' }).click();
    await expectText(page, 'friends', 'Friends Add No friends added');
    await expectText(page, 'blacklist', 'Blacklist Block No blocked players');
    await page.getByRole('tab', { name: 'Inventory' }).click();
    await expectText(page, 'inventory-rows', 'Distilled Water 1');
    const dim = await page.getByTestId('containers').getByRole('button').evaluateAll((els) => els.filter((e) => e.classList.contains('dim')).length);
    assert.equal(dim, 15);
    await shotThemes(page, 'account-empty');
    await page.close();
  });

  it('an account without characters, a failed list, and a failed character', async () => {
    let page = await openApp(ctx, { setup: accountHost, data: { routes: { '/characters': [] } } });
    await page.getByRole('link', { name: 'Account' }).click();
    await expectText(page, 'account-body', 'No characters found on this account');
    assert.equal(await page.getByTestId('refresh-button').count(), 0);
    await page.close();

    page = await openApp(ctx, { setup: accountHost, data: { routes: {} } });
    await page.getByRole('link', { name: 'Account' }).click();
    await expectText(page, 'account-banner', 'Failed to load characters: API 404 on /characters: {"detail":"Not found"}');
    await page.close();

    const broken = { ...ACCOUNT_ROUTES };
    delete broken['/characters/1002/inventory'];
    delete broken['/characters/1001/delivery-box'];
    page = await openCharacter(ctx, 'Aldric', { routes: broken });
    assert.equal(await page.getByTestId('delivery-receive').locator('.filled').count(), 0);
    assert.equal(await page.getByTestId('account-banner').count(), 0);
    await page.getByTestId('char-button').nth(1).click();
    await expectText(page, 'account-banner', 'Failed to load character data: API 404 on /characters/1002/inventory: {"detail":"Not found"}');
    assert.equal(await page.getByTestId('char-title').count(), 0);
    await shotThemes(page, 'account-failed');
    await page.close();
  });

  it('logging out on the page goes home', async () => {
    const page = await openCharacter(ctx, 'Mireille', { viewport: { width: 800, height: 600 } });
    await page.getByRole('button', { name: 'Logout' }).click();
    await page.getByTestId('login-form').waitFor();
    assert.equal(new URL(page.url()).pathname, '/');
    await page.close();
  });
});
