import { FakeHost, installDefaultHandlers } from '../../src/lib/shell/fake';
import { connectFake, setShell } from '../../src/lib/shell/connect';
import { resetStores } from '../../src/lib/state/stores.svelte';
import { resetFlows } from '../../src/lib/state/flows/guard';

/** A fresh window: stores at their initial values, a new in-page host. */
export function freshHost(): FakeHost {
  resetFlows();
  resetStores();
  const host = installDefaultHandlers(new FakeHost());
  setShell(connectFake(host));
  return host;
}

/** Lets every queued host reply and promise continuation run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 200; i++) await Promise.resolve();
}

export function progress(completed: number, total: number, extra: Record<string, unknown> = {}) {
  return {
    completed_chunks: completed,
    total_chunks: total,
    bytes_downloaded: completed * 4194304,
    total_bytes: total * 4194304,
    speed_bps: 0,
    eta_seconds: 0,
    current_file: 'Game/data.bin',
    peer_percent: 0,
    server_percent: 100,
    run_id: 1,
    final: false,
    ...extra,
  };
}
