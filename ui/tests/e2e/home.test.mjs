import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { expectText, host, openApp, setupSuite, shotThemes, until } from './harness.mjs';
import { NEWS, PATCH_NOTES } from './fixtures.mjs';

const THUMB = '<svg xmlns="http://www.w3.org/2000/svg" width="300" height="120"><rect width="300" height="120" fill="#0e7490"/></svg>';

/** News, patch notes and the chat invite, each from `data` when given. */
function newsHost(h, data) {
  h.on('api_get_public', (a) => {
    if (a.path === '/news?type=news') return data.news;
    if (a.path === '/news?type=patch_notes') return data.patch;
    if (a.path === '/discord/info') return data.discord;
    throw `API 404 Not Found on ${a.path}: `;
  });
  if (data.installed) h.reply('get_install_status', { installed: true, install_path: '/g', files_verified: true });
}

const texts = (page, testId) => page.getByTestId(testId).allTextContents();

describe('home page', () => {
  let ctx;
  before(async () => (ctx = await setupSuite()));
  after(async () => ctx.close());

  it('shows the news as cards and opens an article in the browser', async () => {
    const page = await openApp(ctx, {
      setup: newsHost,
      data: { news: NEWS, patch: PATCH_NOTES, discord: { inviteUrl: 'https://discord.gg/corvantis-live' } },
      serve: { '**/thumbs/spring.png': { body: THUMB, contentType: 'image/svg+xml' } },
    });
    await until(async () => (await page.getByTestId('news-card').count()) === NEWS.length, 'the news cards');
    assert.deepEqual(await texts(page, 'news-tag'), ['Announcement', 'Maintenance', 'guild_war', 'Patch Notes', '']);
    assert.deepEqual(await texts(page, 'news-date'), ['Mar 5, 2026', 'soon', 'Jan 9, 2026', 'Feb 1, 2026', 'Feb 2, 2026']);
    const excerpts = await texts(page, 'news-excerpt');
    assert.equal(excerpts[0], 'The festival Eggs are hidden in every city. See the guide.');
    assert.equal(excerpts[2], 'one two three');
    assert.equal(excerpts[3], 'Fixed snakecasename handling.');
    assert.equal(excerpts[4], `${'x'.repeat(120)}...`);
    const tagColour = await page.getByTestId('news-tag').nth(1).evaluate((el) => getComputedStyle(el).color);
    assert.equal(tagColour, 'rgb(251, 191, 36)');

    // Only the card whose address is http(s) gets a picture, loaded without a referrer.
    const img = page.getByTestId('news-card').first().locator('img');
    assert.equal(await img.getAttribute('referrerpolicy'), 'no-referrer');
    await until(() => img.evaluate((el) => el.complete && el.naturalWidth > 0), 'the thumbnail');
    assert.equal(await page.getByTestId('news-card').nth(4).locator('img').count(), 0);

    await until(async () => (await page.getByTestId('social-discord').getAttribute('href')) === 'https://discord.gg/corvantis-live', 'the invite');
    assert.deepEqual(await host(page, (h) => h.callsOf('api_get_public').find((a) => a.path === '/discord/info')), { path: '/discord/info' });

    await page.getByTestId('news-card').first().click();
    await until(() => host(page, (h) => h.callsOf('plugin:shell|open').length === 1), 'the article opened');
    assert.deepEqual(await host(page, (h) => h.callsOf('plugin:shell|open')), [{ path: 'https://corvantis.net/news/spring%20update%2F1' }]);

    // The social links go through the shell as well.
    await page.getByTitle('Twitch').click();
    await until(() => host(page, (h) => h.callsOf('plugin:shell|open').length === 2), 'the channel opened');
    assert.deepEqual((await host(page, (h) => h.callsOf('plugin:shell|open')))[1], { path: 'https://www.twitch.tv/corvantis' });

    await shotThemes(page, 'home-news');
    await page.getByRole('tab', { name: 'Patch Notes' }).click();
    await expectText(page, 'news-strip', 'Patch Notes Patch 1.0.45 Mar 4, 2026 Changes Peer downloads');
    await page.getByTestId('news-card').first().click();
    await until(() => host(page, (h) => h.callsOf('plugin:shell|open').length === 3), 'the patch notes opened');
    assert.deepEqual((await host(page, (h) => h.callsOf('plugin:shell|open')))[2], { path: 'https://corvantis.net/news/301' });
    await shotThemes(page, 'home-patch-notes');

    assert.ok(page.served.length > 0 && page.served.every((u) => u.endsWith('/thumbs/spring.png')), page.served.join());
    assert.deepEqual(page.offsite, []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('keeps addresses from the service that are not safe out of the page', async () => {
    const page = await openApp(ctx, {
      setup: newsHost,
      data: {
        news: [
          { id: 1, type: 'news', title: 'a', body: '', createdAt: '', thumbnailUrl: 'file:///etc/passwd' },
          { id: 2, type: 'news', title: 'b', body: '', createdAt: '', thumbnailUrl: 'javascript:alert(1)' },
          { id: 3, type: 'news', title: 'c', body: '', createdAt: '', thumbnailUrl: 'http://cdn.corvantis.example/c.png' },
        ],
        patch: [],
        discord: { inviteUrl: 'javascript:alert(document.domain)' },
      },
      serve: { '**/c.png': { body: THUMB, contentType: 'image/svg+xml' } },
    });
    await until(async () => (await page.getByTestId('news-card').count()) === 3, 'the cards');
    assert.equal(await page.locator('[data-testid="news-card"] img').count(), 1);
    assert.equal(await page.locator('[data-testid="news-card"] img').getAttribute('src'), 'http://cdn.corvantis.example/c.png');
    await until(() => page.console.some((m) => m.startsWith('warning: Chat invite address refused:')), 'the refusal');
    assert.equal(await page.getByTestId('social-discord').getAttribute('href'), 'https://discord.gg/corvantis');
    assert.deepEqual(page.offsite, []);
    await page.close();
  });

  it('shows placeholders while loading, then the empty texts; placeholders do nothing', async () => {
    const page = await openApp(ctx, { setup: (h) => h.hold('api_get_public') });
    await until(async () => (await page.getByTestId('news-placeholder').count()) === 3, 'three placeholders');
    await page.getByTestId('news-placeholder').first().click({ force: true });
    await shotThemes(page, 'home-loading');
    await host(page, (h) => {
      while (h.heldCount('api_get_public') > 0) h.release('api_get_public', { value: [] });
      h.unhold('api_get_public');
    });
    await expectText(page, 'news-empty', 'No news available.');
    await page.getByRole('tab', { name: 'Patch Notes' }).click();
    await expectText(page, 'news-empty', 'No patch notes available.');
    assert.deepEqual(await host(page, (h) => h.callsOf('plugin:shell|open')), []);
    await page.close();
  });

  it('the antivirus notice: dismissed for good with "1", never with the game installed', async () => {
    let page = await openApp(ctx, { setup: newsHost, data: { news: [], patch: [], discord: null } });
    await page.getByTestId('av-notice').waitFor();
    await page.evaluate(() => localStorage.setItem('av_notice_dismissed', 'true'));
    await page.reload();
    await page.getByTestId('av-notice').waitFor();
    await page.getByRole('button', { name: 'Dismiss' }).click();
    assert.equal(await page.getByTestId('av-notice').count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('av_notice_dismissed')), '1');
    await page.reload();
    await page.getByTestId('news-strip').waitFor();
    assert.equal(await page.getByTestId('av-notice').count(), 0);
    await page.close();

    page = await openApp(ctx, { setup: newsHost, data: { news: [], patch: [], discord: null, installed: true } });
    await expectText(page, 'status-text', 'Game is ready to play');
    assert.equal(await page.getByTestId('av-notice').count(), 0);
    await page.close();
  });
  it('a vertical wheel over the strip scrolls it; its edges fade while more cards lie beyond', async () => {
    const page = await openApp(ctx, { setup: newsHost, data: { news: NEWS, patch: PATCH_NOTES } });
    await until(async () => (await page.getByTestId('news-card').count()) === NEWS.length, 'the news cards');
    const strip = page.getByTestId('news-strip');
    const state = () => strip.evaluate((el) => ({
      left: el.scrollLeft,
      end: el.scrollLeft >= el.scrollWidth - el.clientWidth - 1,
      before: el.classList.contains('more-before'),
      after: el.classList.contains('more-after'),
    }));
    assert.deepEqual(await state(), { left: 0, end: false, before: false, after: true });
    const box = await strip.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 60);
    await page.mouse.wheel(0, 200);
    await until(async () => (await state()).left > 0, 'the strip to scroll');
    await until(async () => (await state()).before, 'the left edge to fade');
    // The page itself stays where it was.
    assert.equal(await page.getByTestId('page').evaluate((el) => el.scrollTop), 0);
    await shotThemes(page, 'home-news-scrolled');
    await page.mouse.wheel(0, 5000);
    await until(async () => (await state()).end, 'the strip\'s end');
    assert.deepEqual({ ...(await state()), left: 0 }, { left: 0, end: true, before: true, after: false });
    await page.close();
  });

  it('a failed refresh keeps the cards shown', async () => {
    const page = await openApp(ctx, { setup: newsHost, data: { news: NEWS, patch: PATCH_NOTES }, clock: true });
    await until(async () => (await page.getByTestId('news-card').count()) === NEWS.length, 'the news cards');
    // The start-up's end starts the minute's timer.
    await until(() => host(page, (h) => h.callsOf('get_install_status').length === 1), 'the start-up');
    await host(page, (h) => h.fail('api_get_public', 'Network error on /news?type=news: Connection refused'));
    const before = await host(page, (h) => h.callsOf('api_get_public').length);
    for (let minute = 0; minute < 3 && (await host(page, (h) => h.callsOf('api_get_public').length)) === before; minute++) {
      await page.clock.runFor(60_000);
    }
    await until(async () => (await host(page, (h) => h.callsOf('api_get_public').length)) >= before + 2, 'the refresh');
    await until(async () => (await page.getByTestId('news-placeholder').count()) === 0, 'the refresh to end');
    assert.equal(await page.getByTestId('news-card').count(), NEWS.length);
    assert.equal(await page.getByTestId('news-empty').count(), 0);
    await page.close();
  });
});
