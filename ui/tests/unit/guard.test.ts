import { describe, expect, it } from 'vitest';
import { Shell } from '../../src/lib/shell/shell';
import { setShell } from '../../src/lib/shell/connect';
import { Run, RunGuard } from '../../src/lib/state/flows/guard';
import { flush } from './harness';

// A shell whose host is the test itself: it sees every invoke and answers when told.
function wire() {
  const sent: { id: number; cmd: string; args: Record<string, unknown> }[] = [];
  const shell = new Shell({ send: (text) => sent.push(JSON.parse(text)) });
  setShell(shell);
  return { shell, sent };
}

describe('run guard', () => {
  it('one run at a time; a cancelled run is no longer live and frees the guard', async () => {
    const guard = new RunGuard();
    let release!: () => void;
    let first!: Run;
    const running = guard.run(async (run) => {
      first = run;
      await new Promise<void>((r) => (release = r));
    });
    expect(guard.running).toBe(true);
    let second = false;
    expect(
      await guard.run(async () => {
        second = true;
      }),
    ).toBe(false);
    expect(second).toBe(false);

    guard.cancel();
    expect(first.live).toBe(false);
    expect(guard.running).toBe(false);
    let third: Run | null = null;
    const next = guard.run(async (run) => {
      third = run;
      await new Promise<void>(() => {});
    });
    expect(guard.running).toBe(true);
    // The cancelled run's end does not free the guard the next run holds.
    release();
    expect(await running).toBe(true);
    expect(guard.running).toBe(true);
    expect(third!.live).toBe(true);
    void next;
  });

  it('drops the events that reach a run after it stopped listening, also on a listener still being attached', async () => {
    const { shell, sent } = wire();
    const run = new Run();
    const got: unknown[] = [];
    const attaching = run.listen('download-progress', (p) => got.push(p));
    const listener = Number(sent[0].args.handler);
    shell.receive({ t: 'event', id: listener, event: 'download-progress', payload: { n: 1 } });
    void run.stopListening();
    shell.receive({ t: 'event', id: listener, event: 'download-progress', payload: { n: 2 } });
    shell.receive({ t: 'reply', id: sent[0].id, ok: true, value: listener });
    await flush();
    // Attached after the run stopped listening, the listener goes again at once.
    expect(sent.map((m) => m.cmd)).toEqual(['plugin:event|listen', 'plugin:event|unlisten']);
    shell.receive({ t: 'reply', id: sent[1].id, ok: true, value: null });
    await attaching;
    expect(got).toEqual([{ n: 1 }]);
  });
});
