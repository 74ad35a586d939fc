import { describe, expect, it, vi } from 'vitest';
import { Channel, Shell } from '../../src/lib/shell/shell';
import { isLoopbackBridge } from '../../src/lib/shell/connect';
import { isOpenableAddress } from '../../src/lib/shell/platform';
import { flush } from './harness';

function wire() {
  const sent: any[] = [];
  const shell = new Shell({ send: (text) => sent.push(JSON.parse(text)) });
  return { shell, sent };
}

describe('IPC codec', () => {
  it('sends invokes and resolves replies by id', async () => {
    const { shell, sent } = wire();
    const a = shell.invoke('get_settings', { installPath: null });
    const b = shell.invoke('logout');
    expect(sent).toEqual([
      { t: 'invoke', id: 1, cmd: 'get_settings', args: { installPath: null } },
      { t: 'invoke', id: 2, cmd: 'logout', args: {} },
    ]);
    shell.receive(JSON.stringify({ t: 'reply', id: 2, ok: true, value: null }));
    shell.receive({ t: 'reply', id: 1, ok: true, value: { installPath: '' } });
    await expect(a).resolves.toEqual({ installPath: '' });
    await expect(b).resolves.toBeNull();
  });

  it('rejects with the host text itself, never wrapped', async () => {
    const { shell } = wire();
    const p = shell.invoke('api_get', {});
    shell.receive({ t: 'reply', id: 1, ok: false, error: 'Command api_gt not found' });
    const err = await p.catch((e) => e);
    expect(err).toBe('Command api_gt not found');
    expect(err instanceof Error).toBe(false);
  });

  it('subscribes with a page-chosen listener id and unsubscribes by it', async () => {
    const { shell, sent } = wire();
    const got: unknown[] = [];
    const pending = shell.listen('download-progress', (e) => got.push(e.payload));
    expect(sent[0]).toEqual({ t: 'invoke', id: 1, cmd: 'plugin:event|listen', args: { event: 'download-progress', handler: 1 } });
    shell.receive({ t: 'reply', id: 1, ok: true, value: 1 });
    const unlisten = await pending;
    shell.receive({ t: 'event', id: 1, event: 'download-progress', payload: { a: 1 } });
    shell.receive({ t: 'event', id: 99, event: 'download-progress', payload: { a: 2 } });
    expect(got).toEqual([{ a: 1 }]);
    const ended = unlisten();
    expect(sent[1]).toEqual({ t: 'invoke', id: 2, cmd: 'plugin:event|unlisten', args: { event: 'download-progress', eventId: 1 } });
    shell.receive({ t: 'event', id: 1, event: 'download-progress', payload: { a: 3 } });
    shell.receive({ t: 'reply', id: 2, ok: true, value: null });
    await ended;
    expect(got).toEqual([{ a: 1 }]);
  });

  it('passes channels as references and routes their messages', async () => {
    const { shell, sent } = wire();
    const got: unknown[] = [];
    const ch = new Channel((m) => got.push(m));
    void shell.invoke('install_launcher_update', { onEvent: ch });
    expect(sent[0].args.onEvent).toBe(`__CHANNEL__:${ch.id}`);
    expect(String(ch)).toBe(`__CHANNEL__:${ch.id}`);
    shell.receive({ t: 'channel', id: ch.id, message: { event: 'Finished' } });
    ch.close();
    shell.receive({ t: 'channel', id: ch.id, message: { event: 'Late' } });
    await flush();
    expect(got).toEqual([{ event: 'Finished' }]);
  });

  it('takes a batch in its order, and a handler that throws keeps nothing from the rest', async () => {
    vi.useFakeTimers();
    try {
      const { shell } = wire();
      const got: unknown[] = [];
      const listening = shell.listen('download-progress', (e) => {
        if (e.payload === 'bad') throw new Error('handler failed');
        got.push(e.payload);
      });
      shell.receive({ t: 'reply', id: 1, ok: true, value: 1 });
      await listening;
      const call = shell.invoke('logout');
      const event = (payload: unknown) => ({ t: 'event', id: 1, event: 'download-progress', payload });
      shell.receive(JSON.stringify([event(1), event('bad'), event(2), { t: 'reply', id: 2, ok: true, value: 'done' }]));
      expect(got).toEqual([1, 2]);
      await expect(call).resolves.toBe('done');
      // The failure still reaches the page's error report, on its own.
      expect(() => vi.runAllTimers()).toThrow('handler failed');
    } finally {
      vi.useRealTimers();
    }
  });

  it('ignores unreadable host messages', async () => {
    const { shell } = wire();
    const call = shell.invoke('logout');
    let settled = false;
    void call.then(
      () => (settled = true),
      () => (settled = true),
    );
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    try {
      for (const m of ['{not json', null, 42, '"text"', '[]', { t: 'nothing', id: 1 }]) shell.receive(m);
      await flush();
      // Nothing answered the call, and the unreadable text was written down.
      expect(settled).toBe(false);
      expect(logged).toHaveBeenCalledWith('IPC: unreadable message from host');
    } finally {
      logged.mockRestore();
    }
    shell.receive({ t: 'reply', id: 1, ok: true, value: null });
    await expect(call).resolves.toBeNull();
  });
});

describe('transport choice', () => {
  it.each([
    ['ws://127.0.0.1:4567/ipc', true],
    ['ws://localhost:1/ipc', true],
    ['ws://[::1]:80/ipc', true],
    ['ws://evil.example:80/ipc', false],
    ['ws://127.0.0.1.evil.example/ipc', false],
    ['http://127.0.0.1:80/ipc', false],
    ['not a url', false],
  ])('bridge %s accepted: %s', (url, ok) => expect(isLoopbackBridge(url)).toBe(ok));
});

describe('addresses from the service', () => {
  it.each([
    ['https://corvantis.example/news/7', true],
    ['http://x.y', true],
    ['mailto:support@corvantis.example', true],
    ['tel:12345', true],
    ['https://', false],
    ['https:///etc/passwd', false],
    ['file:///C:/Windows/System32/calc.exe', false],
    ['javascript:alert(1)', false],
    ['ms-settings:display', false],
    ['mailto:', false],
    [' https://corvantis.example', false],
    [42, false],
  ])('%j openable: %s', (addr, ok) => expect(isOpenableAddress(addr)).toBe(ok));
});
