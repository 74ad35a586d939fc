// The four pages against the real commands: the built interface in Debian's
// chromium, the launcher's registry behind the loopback bridge, and the local
// service stand-in with its sample account and a small sample release. The
// player signs in, installs, and then uses each page; what the pages change
// must show in the installation's files.
//
//   CVX_DEVSERVER=<cvx-devserver> CVX_LOOPBACK_BRIDGE=<cvx-loopback-bridge> \
//   CVX_SCREENSHOT_DIR=<folder> node --test pages_through_bridge.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expectText, launchBrowser, shotThemes, textOf, until } from '../../ui/tests/e2e/harness.mjs';
import { contrastFailures } from '../../ui/tests/e2e/a11y.mjs';
import { localOnly, startBridge, startStandIn, stopProgram } from './programs.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const screens = resolve(process.env.CVX_SCREENSHOT_DIR ?? join(here, '..', '..', 'build', 'screenshots', 'pages'));

const EMAIL = 'player@corvantis.test';
const PASSWORD = 'corvantis-dev';
// A machine busy with other builds answers slowly.
const SLOW = 60_000;

/** The value of `key` in `[section]` of an INI text, or undefined. */
function iniValue(text, section, key) {
  let inSection = false;
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line.startsWith('[')) inSection = line === `[${section}]`;
    else if (inSection && line.split('=')[0].trim() === key) return line.slice(line.indexOf('=') + 1).trim();
  }
  return undefined;
}

/**
 * The page's pictures in both themes at both sizes, after checking that
 * every text of it, as the stand-in's data fills it, reads at AA contrast in
 * both themes.
 */
async function shotReadable(browser, page, name, screens) {
  const failures = [];
  for (const theme of ['dark', 'light']) {
    if ((await page.getByTestId('app').getAttribute('data-theme')) !== theme) await page.getByRole('button', { name: 'Toggle theme' }).click();
    for (const f of await contrastFailures(page, browser)) failures.push(`${theme}: ${f}`);
  }
  if ((await page.getByTestId('app').getAttribute('data-theme')) !== 'dark') await page.getByRole('button', { name: 'Toggle theme' }).click();
  assert.deepEqual(failures, [], `${name} is hard to read`);
  await shotThemes(page, name, screens);
}

describe('the pages through the loopback bridge', () => {
  let temp;
  let service;
  let bridge;
  let browser;
  let page;
  const installDir = () => join(temp, 'games', 'Corvantis');
  const bootIni = () => readFile(join(installDir(), 'Game', 'config', 'boot', 'corvantis.ini'), 'utf8');
  const startupScript = () => readFile(join(installDir(), 'Game', 'scripts', 'default.txt'), 'utf8');
  let offsite = [];
  const errors = [];

  before(async () => {
    temp = await mkdtemp(join(tmpdir(), 'cvx-e2e-pages-'));
    await mkdir(installDir(), { recursive: true });
    service = await startStandIn(join(temp, 'release'), '2M');
    bridge = await startBridge(service.info, join(temp, 'home'), { folder: installDir() });
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 960, height: 680 } });
    page.on('pageerror', (e) => errors.push(String(e)));
    // The page comes from the bridge; the one picture of the news from the stand-in.
    offsite = await localOnly(page, [new URL(bridge.pageUrl).origin, new URL(service.info.api_base).origin]);
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await stopProgram(bridge?.child);
    await stopProgram(service?.child);
    if (temp) await rm(temp, { recursive: true, force: true });
  });

  it('signs in to the sample account and installs the sample release', async () => {
    await page.goto(bridge.pageUrl);
    await until(async () => (await textOf(page, 'status-text').catch(() => null)) === 'Game not installed', 'the start-up', SLOW);
    const form = page.getByTestId('login-form');
    await form.getByPlaceholder('Email').fill(EMAIL);
    await form.getByPlaceholder('Password').fill(PASSWORD);
    await form.getByRole('button', { name: 'Login' }).click();
    await page.getByTestId('characters-card').getByText('Aldric').waitFor({ timeout: SLOW });
    await page.getByTestId('news-card').first().waitFor({ timeout: SLOW });

    await page.getByTestId('action-button').click();
    await until(async () => {
      if ((await page.getByRole('button', { name: 'Retry' }).count()) > 0) throw new Error(await textOf(page, 'status-text'));
      return (await textOf(page, 'status-text').catch(() => null)) === 'Game is ready to play';
    }, 'the install', SLOW * 2);
    // A new start of the window finds the game, signs in again and copies the
    // service's addon catalogue into the installation.
    await page.reload();
    await until(async () => (await textOf(page, 'status-text').catch(() => null)) === 'Game is ready to play', 'the restart', SLOW);
    await page.getByTestId('characters-card').getByText('Aldric').waitFor({ timeout: SLOW });
    await until(async () => {
      const text = await readFile(join(installDir(), '.launcher', 'curated_addons.json'), 'utf8').catch(() => '');
      return text.includes('distance');
    }, 'the catalogue copy', SLOW);
  });

  it('home: the stand-in\'s news, with its picture', async () => {
    await expectText(page, 'news-tag', 'Announcement');
    const img = page.getByTestId('news-card').first().locator('img');
    await until(() => img.evaluate((el) => el.complete && el.naturalWidth > 0), 'the news picture', SLOW);
    assert.deepEqual(await page.getByTestId('news-tag').allTextContents(), ['Announcement', 'Maintenance', 'Event', 'Update']);
    assert.equal(await page.getByTestId('social-discord').getAttribute('href'), 'https://discord.gg/corvantis-dev');
    await shotReadable(browser, page, 'home', screens);
    await page.getByRole('tab', { name: 'Patch Notes' }).click();
    await expectText(page, 'news-tag', 'Patch Notes');
    await shotReadable(browser, page, 'home-patch-notes', screens);
  });

  it('settings: a change reaches the boot ini; P2P follows what the launcher can do', async () => {
    await page.getByRole('link', { name: 'Settings' }).click();
    const sound = page.getByRole('checkbox', { name: 'Sound', exact: true });
    await until(async () => (await page.getByTestId('settings-general').count()) === 1, 'the page');
    await until(async () => iniValue(await bootIni(), 'ffxi.registry', '0007') === '1', 'sound on in the ini');
    await until(() => sound.isChecked(), 'the settings read from the ini', SLOW);
    // The ini's language and console key are among the lists' entries.
    assert.equal(await page.getByRole('combobox', { name: 'Language' }).inputValue(), 'English');
    assert.equal(await page.getByRole('combobox', { name: 'Console Key' }).inputValue(), 'Tilde');
    await sound.locator('xpath=..').click();
    await until(async () => iniValue(await bootIni(), 'ffxi.registry', '0007') === '0', 'sound off in the ini', SLOW);
    await shotReadable(browser, page, 'settings-general', screens);
    for (const tab of ['Graphics', 'Pivot']) {
      await page.getByRole('tab', { name: tab }).click();
      await shotReadable(browser, page, `settings-${tab.toLowerCase()}`, screens);
    }

    await page.getByRole('tab', { name: 'Misc' }).click();
    const p2p = page.getByRole('checkbox', { name: 'Enable P2P Seeding' });
    if (await p2p.isChecked()) {
      await p2p.locator('xpath=..').click();
      await until(async () => iniValue(await bootIni(), 'corvantis', 'p2p_enabled') === '0', 'P2P off in the ini', SLOW);
    }
    await p2p.locator('xpath=..').click();
    await until(async () => (await textOf(page, 'settings-toast').catch(() => '')) !== '' || (await textOf(page, 'p2p-box')).startsWith('Active'),
      'the P2P start to end', SLOW);
    const toast = await textOf(page, 'settings-toast').catch(() => '');
    if (toast === 'P2P toggle error: start_p2p is not available in this build yet') {
      // This build has no P2P yet: the switch goes back, in the ini too.
      await until(async () => !(await p2p.isChecked()), 'the switch back off');
      await until(async () => iniValue(await bootIni(), 'corvantis', 'p2p_enabled') === '0', 'P2P off again in the ini', SLOW);
      await expectText(page, 'p2p-box', 'P2P is disabled');
    } else {
      assert.equal(toast, '', 'no P2P error');
      assert.equal(iniValue(await bootIni(), 'corvantis', 'p2p_enabled'), '1');
    }
    await shotReadable(browser, page, 'settings-misc', screens);

    // The upload limit: the release's boot ini has none (0), which the slider
    // shows at its far end as "No limit"; a limit reaches the ini, and "No
    // limit" puts 0 back, which a new visit of the page reads as such.
    const limit = page.getByRole('slider', { name: 'Upload Limit (Mbit/s)' });
    const ini = async () => iniValue(await bootIni(), 'corvantis', 'upload_limit');
    assert.equal(await ini(), '0');
    await expectText(page, 'slider-uploadLimit-value', 'No limit');
    assert.equal(await limit.inputValue(), await limit.getAttribute('max'));
    assert.equal(await limit.getAttribute('aria-valuetext'), 'No limit');
    await limit.focus();
    await page.keyboard.press('ArrowLeft');
    await until(async () => (await ini()) === '125', 'a limit of 125 in the ini', SLOW);
    await expectText(page, 'slider-uploadLimit-value', '125');
    await page.keyboard.press('End');
    await until(async () => (await ini()) === '0', 'no limit in the ini', SLOW);
    await expectText(page, 'slider-uploadLimit-value', 'No limit');
    await page.keyboard.press('Home');
    await until(async () => (await ini()) === '1', 'a limit of 1 in the ini', SLOW);
    const revisit = async () => {
      await page.getByRole('link', { name: 'Home' }).click();
      await page.getByRole('link', { name: 'Settings' }).click();
      await page.getByRole('tab', { name: 'Misc' }).click();
    };
    await revisit();
    await expectText(page, 'slider-uploadLimit-value', '1');
    await limit.focus();
    await page.keyboard.press('End');
    await until(async () => (await ini()) === '0', 'no limit in the ini again', SLOW);
    await revisit();
    await expectText(page, 'slider-uploadLimit-value', 'No limit');
    assert.equal(await limit.inputValue(), await limit.getAttribute('max'));
  });

  it('extensions: a switch reaches the startup script', async () => {
    await page.getByRole('link', { name: 'Extensions' }).click();
    const fps = page.getByRole('checkbox', { name: 'fps', exact: true });
    await fps.waitFor({ state: 'attached', timeout: SLOW });
    const wasOn = await fps.isChecked();
    await fps.locator('xpath=..').click();
    await until(async () => (await startupScript()).includes('/addon load fps') === !wasOn, 'the startup script', SLOW);
    assert.equal(await fps.isChecked(), !wasOn);
    await shotReadable(browser, page, 'extensions', screens);
  });

  it('account: the sample character, its inventory search and an item tooltip', async () => {
    await page.getByRole('link', { name: 'Account' }).click();
    // The page loads with the item tables, which with the whole data set are
    // megabytes: it may take a while.
    await until(async () => (await textOf(page, 'char-title').catch(() => '')) === 'Aldric', 'the details', SLOW);
    await expectText(page, 'char-jobs', 'WAR 75 / NIN 37');
    await expectText(page, 'gil', '1,234,567');
    assert.equal(await page.getByTestId('equipment').getByTestId('item-cell').count(), 16);
    await page.getByTestId('equipment').getByTestId('item-cell').first().hover();
    // The name and the jobs come from the tables; whether a description
    // stands between them depends on the data set the tables were made from.
    await until(async () => /^Cesti (.* )?WAR MNK RDM THF PLD DRK BST RNG DNC$/.test(await textOf(page, 'item-tooltip').catch(() => '')),
      'the tooltip of Cesti');
    await shotReadable(browser, page, 'account-character', screens);

    await page.getByRole('tab', { name: 'Inventory' }).click();
    const containers = page.getByTestId('containers').getByRole('button');
    assert.equal(await containers.evaluateAll((els) => els.filter((e) => e.classList.contains('dim')).length), 0);
    await page.getByPlaceholder('Search items...').fill('bed');
    await containers.nth(1).click();
    await expectText(page, 'inventory-rows', 'Chocobo Bedding 1');
    await page.getByTestId('item-row').first().hover();
    await expectText(page, 'item-tooltip',
      "Chocobo Bedding Furnishing: Extremely popular among San d'Orian children, this hay is so soft that it is used in mattresses across the kingdom. Count: 1");
    await shotReadable(browser, page, 'account-inventory', screens);

    for (const tab of ['Auctions', 'Social']) {
      await page.getByRole('tab', { name: tab }).click();
      await shotReadable(browser, page, `account-${tab.toLowerCase()}`, screens);
    }
    await page.getByTestId('char-button').nth(1).click();
    await expectText(page, 'char-title', 'Mireille');
    await page.getByRole('tab', { name: 'Social' }).click();
    await expectText(page, 'friends', 'Friends Add No friends added');
    await shotReadable(browser, page, 'account-empty', screens);

    assert.deepEqual(errors, []);
    assert.deepEqual(offsite, []);
  });
});
