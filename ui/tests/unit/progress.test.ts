import { afterEach, describe, expect, it, vi } from 'vitest';
import { LatestPaced, pacedProgress, PROGRESS_PACE_MS } from '../../src/lib/state/flows/progress';

// push N: a progress event; pace: the pace under way ends; other X: another
// event of the run; ok / fail: the run's command settles.
type Step = ['push', number] | ['pace'] | ['other', string] | ['ok'] | ['fail'];

async function play(steps: Step[]): Promise<unknown[]> {
  const seen: unknown[] = [];
  const paces: (() => void)[] = [];
  // 100 stands for a run's end.
  const gate = new LatestPaced<number>((p) => seen.push(p), (fn) => paces.push(fn), (p) => p === 100);
  const other = gate.after((x: string) => seen.push(x));
  for (const step of steps) {
    switch (step[0]) {
      case 'push':
        gate.push(step[1]);
        break;
      case 'pace':
        paces.splice(0).forEach((fn) => fn());
        break;
      case 'other':
        other(step[1]);
        break;
      case 'ok':
        await gate.settle(Promise.resolve()).then(() => seen.push('end'));
        break;
      case 'fail':
        await gate.settle(Promise.reject(new Error('x'))).catch(() => seen.push('failed'));
        break;
    }
  }
  return seen;
}

describe('progress once a pace', () => {
  it.each<[string, Step[], unknown[]]>([
    ['a lone payload is applied at once', [['push', 1]], [1]],
    ['a burst: the first at once, the latest when the pace ends', [['push', 1], ['push', 2], ['push', 3], ['pace']], [1, 3]],
    ['nothing held: the next pace applies nothing', [['push', 1], ['pace'], ['pace'], ['push', 2]], [1, 2]],
    ['never twice in one pace', [['push', 1], ['push', 2], ['pace'], ['push', 3], ['push', 4]], [1, 2]],
    ['what the pace held goes before the next pace\'s', [['push', 1], ['push', 2], ['pace'], ['push', 3], ['pace']], [1, 2, 3]],
    ['another event of the run comes after the progress before it', [['push', 1], ['push', 2], ['other', 'error']], [1, 2, 'error']],
    ['the run ends on its last payload', [['push', 1], ['push', 2], ['push', 3], ['ok']], [1, 3, 'end']],
    ['also when the run fails', [['push', 1], ['push', 2], ['fail']], [1, 2, 'failed']],
    ['what was applied early is not applied again', [['push', 1], ['push', 2], ['other', 'e'], ['pace'], ['ok']], [1, 2, 'e', 'end']],
    ['a run\'s end is applied at once, within the pace', [['push', 1], ['push', 2], ['push', 100], ['other', 'close']], [1, 100, 'close']],
    ['and nothing is held after it', [['push', 1], ['push', 100], ['pace'], ['push', 3]], [1, 100, 3]],
  ])('%s', async (_n, steps, want) => {
    expect(await play(steps)).toEqual(want);
  });
});

// The payloads of the launcher's runs, told apart and ended by what it
// stamps on them: `run_id` and `final`, never the counts.
describe('the runs of the progress', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  // [run, done, total, final?]; pace: the pace under way ends; other: another event.
  type Sent = [number, number, number, boolean?] | 'pace' | 'other';
  const label = (p: Record<string, unknown>) => `${p.run_id}.${p.completed_chunks}${p.final ? ' final' : ''}`;

  it.each<[string, Sent[], string[]]>([
    ['two runs interleaved within a pace: the latest of each as it ends',
      [[1, 1, 10], [2, 1, 8], [1, 2, 10], [2, 2, 8], [1, 3, 10], 'pace'], ['1.1', '2.2', '1.3']],
    ['a failed run ends at once, short of its total',
      [[1, 1, 10], [1, 2, 10], [1, 2, 10, true]], ['1.1', '1.2 final']],
    ['every chunk written is not yet the end: it waits for the pace',
      [[1, 1, 10], [1, 10, 10]], ['1.1']],
    ['a run\'s end comes at once, after what other runs held before it',
      [[1, 1, 10], [2, 1, 8], [1, 4, 10, true]], ['1.1', '2.1', '1.4 final']],
    ['and then the next run',
      [[1, 1, 10], [1, 10, 10, true], [2, 0, 8], 'pace', [2, 1, 8], 'pace'], ['1.1', '1.10 final', '2.0', '2.1']],
  ])('%s', (_n, sent, want) => {
    vi.useFakeTimers();
    const seen: string[] = [];
    const progress = pacedProgress((p) => seen.push(label(p)));
    const other = progress.after(() => seen.push('other'));
    for (const s of sent) {
      if (s === 'pace') vi.advanceTimersByTime(PROGRESS_PACE_MS);
      else if (s === 'other') other(null);
      else progress.push({ run_id: s[0], completed_chunks: s[1], total_chunks: s[2], final: s[3] === true });
    }
    expect(seen).toEqual(want);
  });
});
