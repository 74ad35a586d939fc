// The page against a host on the other end of a loopback WebSocket: the same
// JSON messages the launcher's bridge speaks.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { WebSocketServer } from 'ws';
import { expectText, setupSuite, until } from './harness.mjs';

describe('WebSocket bridge', () => {
  let ctx;
  let wss;
  const seen = [];
  const listeners = new Map();
  let socket = null;

  const answers = {
    'plugin:app|version': '9.9.9',
    get_server_status: { online: true, playerCount: 42, version: 'live' },
    get_install_status: { installed: true, install_path: '/srv/game', files_verified: true },
    check_launcher_update: { update_available: false, version: null },
    auto_login: { success: false, username: '', game_username: '', email: '', error: null },
    sync_addons: { downloaded: 0, up_to_date: 1, failed: 0 },
    check_for_game_update: { update_available: false, files_to_update: 0, download_size: 0 },
    get_settings: { installPath: '/srv/game', p2pEnabled: false, uploadLimit: 0 },
    get_p2p_status: { active: false, peer_id: null, peer_count: 0, upload_speed_bps: 0, download_speed_bps: 0, total_uploaded: 0, total_downloaded_from_peers: 0 },
    'plugin:window|destroy': null,
    refresh_curated_addons: null,
    api_get_public: [],
  };

  before(async () => {
    ctx = await setupSuite();
    wss = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/ipc' });
    await new Promise((r) => wss.once('listening', r));
    wss.on('connection', (ws) => {
      socket = ws;
      ws.on('message', (data) => {
        const msg = JSON.parse(String(data));
        seen.push(msg);
        const reply = (body) => ws.send(JSON.stringify({ t: 'reply', id: msg.id, ...body }));
        if (msg.cmd === 'plugin:event|listen') {
          listeners.set(msg.args.event, msg.args.handler);
          return reply({ ok: true, value: msg.args.handler });
        }
        if (msg.cmd === 'plugin:window|close') {
          reply({ ok: true, value: null });
          const id = listeners.get('cvx://close-requested');
          return ws.send(JSON.stringify({ t: 'event', id, event: 'cvx://close-requested', payload: null }));
        }
        if (Object.hasOwn(answers, msg.cmd)) return reply({ ok: true, value: answers[msg.cmd] });
        reply({ ok: false, error: `Command ${msg.cmd} not found` });
      });
    });
  });
  after(async () => {
    await new Promise((r) => wss.close(r));
    await ctx.close();
  });

  it('starts up, receives events and closes through the bridge', async () => {
    const page = await ctx.browser.newPage();
    const bridge = `ws://127.0.0.1:${wss.address().port}/ipc`;
    await page.goto(`${ctx.server.url}/?bridge=${encodeURIComponent(bridge)}`);
    await expectText(page, 'launcher-version', 'Launcher v9.9.9');
    await expectText(page, 'server-indicator', '42 Online');
    await expectText(page, 'status-text', 'Game is ready to play');
    const version = seen.find((m) => m.cmd === 'plugin:app|version');
    assert.deepEqual(Object.keys(version), ['t', 'id', 'cmd', 'args']);
    assert.equal(version.t, 'invoke');
    await until(() => listeners.has('cvx://close-requested'), 'close listener');
    await page.getByRole('button', { name: 'Close' }).click();
    await until(() => seen.some((m) => m.cmd === 'plugin:window|destroy'), 'destroy');
    assert.ok(socket);
    await page.close();
  });

  it('ignores a bridge that is not on this machine', async () => {
    const page = await ctx.browser.newPage();
    await page.goto(`${ctx.server.url}/?bridge=${encodeURIComponent('ws://example.invalid/ipc')}`);
    await expectText(page, 'launcher-version', 'Launcher v?.?.?');
    await page.close();
  });
});
