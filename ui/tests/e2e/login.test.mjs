import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { expectText, host, openApp, setupSuite, shot, textOf, until } from './harness.mjs';

describe('login', () => {
  let ctx;
  before(async () => (ctx = await setupSuite()));
  after(async () => ctx.close());

  it('shows the refusal, then logs in, lists characters and logs out', async () => {
    const page = await openApp(ctx, {
      setup: (h) => {
        h.on('login', (args) =>
          args.password.trim() === 'right'
            ? { success: true, username: 'ayla', game_username: 'Ayla', email: args.email, error: null }
            : { success: false, username: '', game_username: '', email: '', error: '<b>Access denied.</b>' },
        );
        h.reply('api_get', [
          { charId: 7, name: '<img src=x onerror=alert(1)>', mainJob: 'WHM', mainJobLevel: 75, subJob: 'NON', subJobLevel: 0 },
          { charId: 9, name: 'Brand', mainJob: 'WAR', mainJobLevel: 99, subJob: 'NIN', subJobLevel: 49 },
        ]);
      },
    });
    const form = page.getByTestId('login-form');
    // Blank fields send nothing, and say why.
    await form.getByRole('button', { name: 'Login' }).click();
    await expectText(page, 'login-error', 'Enter your email and password.');
    await form.getByPlaceholder('Email').fill('  ');
    await form.getByPlaceholder('Password').fill('x');
    await form.getByRole('button', { name: 'Login' }).click();
    await expectText(page, 'login-error', 'Enter your email and password.');
    await form.getByPlaceholder('Email').fill('a@b.c');
    await form.getByPlaceholder('Password').fill('   ');
    await form.getByPlaceholder('Password').press('Enter');
    await expectText(page, 'login-error', 'Enter your email and password.');
    assert.equal(await host(page, (h) => h.callsOf('login').length), 0);

    await form.getByPlaceholder('Email').fill('  a@b.c ');
    await form.getByPlaceholder('Password').fill('wrong');
    await form.getByRole('button', { name: 'Login' }).click();
    // Service text is shown as text, never as markup.
    await expectText(page, 'login-error', '<b>Access denied.</b>');
    assert.equal(await page.getByTestId('login-error').locator('b').count(), 0);
    await shot(page, 'login-error');

    await form.getByPlaceholder('Password').fill(' right');
    await form.getByPlaceholder('Password').press('Enter');
    await until(() => host(page, (h) => h.callsOf('login').length === 2), 'second login');
    assert.deepEqual(await host(page, (h) => h.callsOf('login')[1]), { email: 'a@b.c', password: ' right', rememberMe: true });
    await expectText(page, 'user-name', 'Ayla');
    await page.getByTestId('characters-card').waitFor();
    await expectText(page, 'characters-card', 'Characters < <img src=x onerror=alert(1)> WHM 75 B Brand WAR 99 / NIN 49');
    assert.equal(await page.getByTestId('characters-card').locator('img').count(), 0);
    await page.getByRole('link', { name: 'Account' }).waitFor();
    await shot(page, 'logged-in');

    await page.getByText('Brand').click();
    await until(async () => (await page.locator('[data-testid="char-button"].selected').count()) === 1, 'the character chosen');
    assert.equal(await page.locator('[data-testid="char-button"].selected').textContent(), 'Brand WAR 99');
    assert.equal(new URL(page.url()).search.includes('charId=9'), true);
    assert.equal(await page.getByTestId('hero').count(), 0);

    // Logging out on the Account page goes home.
    await page.getByRole('button', { name: 'Logout' }).click();
    await page.getByTestId('login-form').waitFor();
    assert.equal(new URL(page.url()).pathname, '/');
    await page.getByTestId('hero').waitFor();
    assert.equal(await page.getByRole('link', { name: 'Account' }).count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('sends any non-blank e-mail text to the launcher, whatever its form', async () => {
    const page = await openApp(ctx);
    const form = page.getByTestId('login-form');
    await form.getByPlaceholder('Email').fill('player');
    await form.getByPlaceholder('Password').fill('pw');
    await form.getByRole('button', { name: 'Login' }).click();
    await expectText(page, 'login-error', 'Invalid email or password.');
    assert.deepEqual(await host(page, (h) => h.callsOf('login')), [{ email: 'player', password: 'pw', rememberMe: true }]);
    await page.close();
  });

  it('sends the state of "Remember me" with the login', async () => {
    const page = await openApp(ctx, {
      setup: (h) => h.on('login', (args) => ({ success: true, username: 'a', game_username: 'Ayla', email: args.email, error: null })),
    });
    const form = page.getByTestId('login-form');
    assert.equal(await page.getByTestId('remember-me').isChecked(), true);
    await page.getByTestId('remember-me').uncheck();
    await form.getByPlaceholder('Email').fill('a@b.c');
    await form.getByPlaceholder('Password').fill('pw');
    await form.getByRole('button', { name: 'Login' }).click();
    await expectText(page, 'user-name', 'Ayla');
    assert.deepEqual(await host(page, (h) => h.callsOf('login')), [{ email: 'a@b.c', password: 'pw', rememberMe: false }]);
    await page.close();
  });

  it('shows a rejected login as the host text', async () => {
    const page = await openApp(ctx, { setup: (h) => h.fail('login', 'Network error: connection refused') });
    const form = page.getByTestId('login-form');
    await form.getByPlaceholder('Email').fill('a@b.c');
    await form.getByPlaceholder('Password').fill('pw');
    await form.getByRole('button', { name: 'Login' }).click();
    await expectText(page, 'login-error', 'Network error: connection refused');
    await page.close();
  });

  it('news from the service is text, and only safe new-window links are opened', async () => {
    const page = await openApp(ctx, {
      setup: (h) => h.reply('api_get_public', [{ id: 1, title: '<script>x</script>Patch 1', body: '<a href="javascript:alert(1)">hi</a>', createdAt: '2024-01-01' }]),
    });
    await until(async () => (await textOf(page, 'news-strip')).includes('<script>x</script>Patch 1'), 'news');
    assert.equal(await page.getByTestId('news-strip').locator('a, script').count(), 0);
    // Links that ask for a new window go through the shell, and only in the allowed forms.
    await page.evaluate(() => {
      for (const href of ['https://corvantis.example/news/1', 'file:///etc/passwd', 'javascript:alert(1)']) {
        const a = document.createElement('a');
        a.href = href;
        a.target = '_blank';
        a.textContent = href;
        document.body.append(a);
        a.click();
        a.remove();
      }
    });
    await until(() => host(page, (h) => h.callsOf('plugin:shell|open').length >= 1), 'shell open');
    assert.deepEqual(await host(page, (h) => h.callsOf('plugin:shell|open')), [{ path: 'https://corvantis.example/news/1' }]);
    await page.close();
  });
  it('a session the launcher found expired signs the player out and says why', async () => {
    const page = await openApp(ctx, {
      setup: (h) => {
        h.reply('auto_login', { success: true, username: 'u', game_username: 'Ayla', email: 'a@b.c', error: null });
        h.reply('api_get', [{ charId: 1, name: 'Aldric', mainJob: 'WAR', mainJobLevel: 75, subJob: 'NIN', subJobLevel: 37 }]);
      },
    });
    await page.getByTestId('characters-card').getByText('Aldric').waitFor();
    await host(page, (h) => h.fail('api_get', 'Session expired — please log in again'));
    await page.getByRole('link', { name: 'Account' }).click();
    await expectText(page, 'login-error', 'Session expired — please log in again');
    assert.equal(await page.getByRole('link', { name: 'Account' }).count(), 0);
    assert.equal(await page.getByTestId('user-name').count(), 0);
    assert.equal(await page.getByTestId('characters-card').count(), 0);
    assert.equal(await page.getByText(/No characters found/).count(), 0);
    await shot(page, 'session-expired');
    // Another failure of the list is no sign-out: it says the list failed, not that there is none.
    await host(page, (h) => {
      h.reply('login', { success: true, username: 'u', game_username: 'Ayla', email: 'a@b.c', error: null });
      h.fail('api_get', 'API 500 on /characters: down');
    });
    const form = page.getByTestId('login-form');
    await form.getByPlaceholder('Email').fill('a@b.c');
    await form.getByPlaceholder('Password').fill('pw');
    await form.getByRole('button', { name: 'Login' }).click();
    await expectText(page, 'characters-error', 'Failed to load characters: API 500 on /characters: down');
    assert.equal(await page.getByText(/No characters found/).count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
